/*
 * Compares an agent's worktree with a commit, or two commits with each other. The parser cannot
 * tell a commit from a path, so the words go into DiffArgs by position alone; request_of sorts
 * them by where the "--" stood, and compare passes the request to ops::agent_diff. The Compared
 * that comes back is rendered as a patch, as counts or as JSON.
 */
#include <orv/cli/commands/diff.hpp>

#include <memory>
#include <optional>

#include <orv/cli/changes_view.hpp>
#include <orv/cli/json_forms.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/usage.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// Filled by position, not by meaning: in `orv diff quill -- notes.md` the path lands in `from`.
struct DiffArgs {
    std::string agent;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::vector<std::string> paths;
    bool stat = false;
};

struct Compared {
    std::string agent;
    ops::Difference difference;
    bool stat_only = false;
};

// The parser hands the words after ID over in order, those after "--" last: they are the paths,
// and the ones before them (at most two) the commits.
std::expected<ops::DiffRequest, Failure> request_of(const DiffArgs& args, const CLI::App& command,
                                                    const CommandLine& line) {
    std::vector<std::string> words;
    for (const auto& word : {args.from, args.to}) {
        if (word) {
            words.push_back(*word);
        }
    }
    words.insert(words.end(), args.paths.begin(), args.paths.end());
    // For `orv diff quill HEAD -- a.md b.md` the words are HEAD, a.md and b.md with two after the
    // dashes, so one is a commit and two are paths. The min keeps the unsigned subtraction from
    // wrapping should words_after_dashes be greater than the number of words gathered here.
    const std::size_t paths = std::min(line.words_after_dashes, words.size());
    const std::size_t commits = words.size() - paths;
    // Without "--" each word counts as a commit, so a path typed as the third word ends here.
    if (commits > 2) {
        return std::unexpected(
            usage_failure(mishap_text(usage_too_many_commits("orv diff")), command, line));
    }
    ops::DiffRequest request;
    if (commits > 0) {
        request.from = words[0];
    }
    if (commits > 1) {
        request.to = words[1];
    }
    request.paths.assign(words.begin() + static_cast<std::ptrdiff_t>(commits), words.end());
    request.patch = !args.stat;
    return request;
}

std::expected<Compared, Failure> compare(const DiffArgs& args, const CLI::App& command,
                                         const CommandLine& line) {
    // The words are sorted out first, so a usage error is told before the agent is looked up.
    auto request = request_of(args, command, line);
    if (!request) {
        return std::unexpected(request.error());
    }
    if (auto refused = refuse_unknown_agent(args.agent, RemovedAgents::Taken)) {
        return std::unexpected(*refused);
    }
    auto difference = ops::agent_diff(args.agent, *request);
    if (!difference) {
        return std::unexpected(content_failure(difference.error(), args.agent));
    }
    return Compared{args.agent, std::move(*difference), args.stat};
}

Report compared_text(const Compared& compared, const Options& options, std::size_t width) {
    Report report;
    const ops::Changes& changes = compared.difference.changes;
    // Whether anything changed is judged by the file list in both forms, so agent_diff has to fill
    // it for a patch too.
    if (changes.files.empty()) {
        if (!options.quiet) {
            report.line("no changes");
        }
        return report;
    }
    if (compared.stat_only) {
        report.out(stat_text(changes.files, width, options.colour));
    } else {
        report.out(patch_text(changes.patch, options.colour));
    }
    return report;
}

ordered_json compared_json(const Compared& compared) {
    const ops::Difference& difference = compared.difference;
    ordered_json json = json_head();
    json["id"] = compared.agent;
    json["from"] = commit_ref_json(difference.from);
    json["to"] = difference.to ? commit_ref_json(*difference.to) : ordered_json(nullptr);
    json["files"] = files_json(difference.changes.files);
    // Null says that no patch was asked for; the file list is given either way.
    json["patch"] =
        compared.stat_only ? ordered_json(nullptr) : ordered_json(difference.changes.patch);
    return json;
}

}  // namespace

void setup_diff(CLI::App& parent, CommandLine& line) {
    // Outlives this function through the callback's copy: the options are bound to its fields now,
    // and written when the line is parsed.
    auto args = std::make_shared<DiffArgs>();
    CLI::App* diff = add_command(
        parent, line, "diff", "What changed: the worktree against the last commit, or commits",
        "With no commit, the worktree's files against the agent's last commit (files nobody added "
        "yet are not compared: `orv status ID` lists them); with FROM, the worktree against FROM; "
        "with FROM and TO, one commit against the other. Paths after \"--\" are taken literally "
        "and must lie inside the agent's worktree. On a terminal the patch goes through a pager "
        "and is coloured.\n\nExample:\n  orv diff quill\n  orv diff quill HEAD~2 HEAD -- "
        "notes.md\n  orv diff quill --stat");
    complete_as(diff->add_option("ID", args->agent, line.help.column("The agent"))->required(),
                ValueKind::AgentId, line);
    // Completed as a commit or a file, since the word may turn out to be either.
    complete_as(diff->add_option("FROM", args->from,
                                 line.help.column("The commit to compare from (default: HEAD)")),
                ValueKind::CommitOrFile, line);
    complete_as(diff->add_option("TO", args->to,
                                 line.help.column("The commit to compare to (default: the "
                                                  "worktree)")),
                ValueKind::CommitOrFile, line);
    complete_as(
        diff->add_option("PATH", args->paths, line.help.column("After \"--\": only these files")),
        ValueKind::CommitOrFile, line);
    // Written by hand because the options added above do not tell that paths need the "--".
    line.synopses[diff] = "ID [FROM [TO]] [-- PATH...]";
    diff->add_flag("--stat", args->stat, line.help.column("Each file with counts, no patch"));
    add_pager_options(*diff, line);
    add_json_flag(*diff, line);
    run_with(*diff, line, [args, diff, &line] {
        auto compared = compare(*args, *diff, line);
        if (!compared) {
            return print(failed(compared.error(), line.options));
        }
        if (line.options.json) {
            return print(json_report(compared_json(*compared), kDone));
        }
        // Only the text may go through the pager; failures and JSON go to print instead.
        return show(compared_text(*compared, line.options, line.help.width), line);
    });
}

}  // namespace orv::cli
