/*
 * Shows one commit, or a file or directory as it stood at a commit. look() tells the two apart by
 * the colon in the argument, fetches the item and packs it into a Shown, and the later steps
 * branch on the variant inside. With --json shown_json renders it and print writes it; otherwise
 * commit_text or file_text builds a report for show(), which can page it.
 */
#include <orv/cli/commands/show.hpp>

#include <memory>
#include <optional>
#include <variant>

#include <orv/cli/changes_view.hpp>
#include <orv/cli/json_forms.hpp>
#include <orv/cli/output.hpp>
#include <orv/ops/history.hpp>
#include <orv/platform/console.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

struct ShowArgs {
    std::string agent;
    std::string what;  // COMMIT or COMMIT:PATH
    bool stat = false;
};

// What look() found, with what the renderers need beside it. The type held in `item` is the only
// mark of whether a commit or a file was asked for.
struct Shown {
    std::string agent;
    std::variant<ops::HistoryEntry, ops::FileAtCommit> item;
    // Set from --stat for a commit; for a file look() sets it to false whatever the flag says.
    bool stat_only = false;
    Clock clock;
};

// The agent check is given RemovedAgents::Taken, which the path and restore commands do not pass:
// commits can be looked at after their agent was removed.
std::expected<Shown, Failure> look(const ShowArgs& args) {
    if (auto refused = refuse_unknown_agent(args.agent, RemovedAgents::Taken)) {
        return std::unexpected(*refused);
    }
    // COMMIT:PATH, split at the first colon as git splits it.
    const std::size_t colon = args.what.find(':');
    // In "1a2b3c4:notes.md" the colon is at index 7, so the commit is the first 7 characters and
    // the path starts at 8. Later colons stay in the path. An empty commit or path, as in ":a" or
    // "a:", is passed on for file_at_commit to judge.
    if (colon == std::string::npos) {
        // Under --stat the patch is not even asked for, which is why shown_json must not read its
        // absence as an empty patch.
        auto commit =
            ops::agent_commit(args.agent, args.what,
                              args.stat ? ops::HistoryDetail::Stat : ops::HistoryDetail::Patch);
        if (!commit) {
            return std::unexpected(content_failure(commit.error(), args.agent));
        }
        return Shown{args.agent, std::move(*commit), args.stat, local_clock()};
    }
    auto file =
        ops::file_at_commit(args.agent, args.what.substr(0, colon), args.what.substr(colon + 1));
    if (!file) {
        return std::unexpected(content_failure(file.error(), args.agent));
    }
    return Shown{args.agent, std::move(*file), false, local_clock()};
}

// Follows the layout of git's own log: heading, date, message indented by four spaces, then the
// files with their counts and the patch. `width` is the room the counts may take.
Report commit_text(const ops::HistoryEntry& entry, const Shown& shown, const Options& options,
                   std::size_t width) {
    Report report;
    report.line(paint("commit " + entry.commit, Paint::Commit, options.colour));
    Clock clock = shown.clock;
    clock.now = Now{};  // always with the date
    report.line("Date:   " + clock_words(entry.time, clock));
    report.line("");
    // Splits the message into lines. std::min turns "no newline found" into the message's size, so
    // the next start is size + 1 and the loop ends; npos + 1 would wrap to 0 and loop for good.
    // The <= gives an empty message one blank line, and "a\n" (size 2) two passes, at 0 and 2: "a"
    // and a blank line.
    for (std::size_t start = 0; start <= entry.message.size();) {
        const std::size_t end = std::min(entry.message.find('\n', start), entry.message.size());
        const std::string_view line = std::string_view(entry.message).substr(start, end - start);
        // Blank lines are left without the indent, so no trailing spaces are written.
        report.line(line.empty() ? std::string() : "    " + std::string(line));
        start = end + 1;
    }
    report.line("");
    report.out(stat_text(entry.changes.files, width, options.colour));
    // The separating blank line belongs to the patch: a commit with an empty patch ends after its
    // files.
    if (!shown.stat_only && !entry.changes.patch.empty()) {
        report.line("");
        report.out(patch_text(entry.changes.patch, options.colour));
    }
    return report;
}

Report file_text(const ops::FileAtCommit& file, const Shown& shown, const Options& options) {
    Report report;
    // Built from the resolved commit, not from what was typed, so the command suggested below
    // still names the same file once HEAD has moved on.
    const std::string where = file.commit.short_commit + ":" + file.path;
    // Directories, submodules and links are finished inside the switch. Plain and executable files
    // leave it together, since their bytes are shown the same way.
    switch (file.kind) {
        case ops::EntryKind::Directory:
            for (const ops::DirectoryEntry& entry : file.entries) {
                report.line(entry.name + (entry.kind == ops::EntryKind::Directory ? "/" : ""));
            }
            return report;
        case ops::EntryKind::Submodule:
            report.line(file.path + " is a submodule at " + file.content);
            return report;
        case ops::EntryKind::Link:
            report.line(file.content);
            return report;
        case ops::EntryKind::File:
        case ops::EntryKind::Executable:
            break;
    }
    // Bytes that are no text would garble a terminal: said, not shown, there.
    if (file.binary && platform::stdout_is_terminal() && !options.json) {
        report.line(file.path + " is a binary file of " + std::to_string(file.content.size()) +
                    " bytes; `orv show " + shown.agent + " " + where +
                    " > FILE` writes it into FILE");
        return report;
    }
    // Goes in through out() and not line(), because a newline added at the end would make a
    // redirected copy differ from the file.
    report.out(file.content);
    return report;
}

// Both forms begin with id, commit and short_commit. After that a commit has a subject, message,
// files and patch, while a file has a path, kind, size, content and entries.
ordered_json shown_json(const Shown& shown) {
    ordered_json json = json_head();
    json["id"] = shown.agent;
    if (const auto* entry = std::get_if<ops::HistoryEntry>(&shown.item)) {
        json["commit"] = entry->commit;
        json["short_commit"] = entry->short_commit;
        json["time"] = entry->time;
        json["subject"] = entry->subject;
        json["message"] = entry->message;
        json["project"] = entry->project ? ordered_json(*entry->project) : ordered_json(nullptr);
        json["files"] = files_json(entry->changes.files);
        // Null means that --stat left the patch out; an empty string means that the commit has
        // none.
        json["patch"] =
            shown.stat_only ? ordered_json(nullptr) : ordered_json(entry->changes.patch);
        return json;
    }
    const auto& file = std::get<ops::FileAtCommit>(shown.item);
    json["commit"] = file.commit.commit;
    json["short_commit"] = file.commit.short_commit;
    json["path"] = file.path;
    json["kind"] = entry_kind_word(file.kind);
    json["binary"] = file.binary;
    // Counted in bytes, and given for a binary file too, where `content` is null.
    json["size"] = file.content.size();
    // Text goes as text; the bytes of a binary file have no JSON form.
    json["content"] = file.kind == ops::EntryKind::Directory || file.binary
                          ? ordered_json(nullptr)
                          : ordered_json(file.content);
    // Present for each kind, so a reader need not test for the key; it stays [] when there are no
    // entries.
    json["entries"] = ordered_json::array();
    for (const ops::DirectoryEntry& entry : file.entries) {
        json["entries"].push_back({{"name", entry.name}, {"kind", entry_kind_word(entry.kind)}});
    }
    return json;
}

}  // namespace

void setup_show(CLI::App& parent, CommandLine& line) {
    auto args = std::make_shared<ShowArgs>();
    CLI::App* show_command = add_command(
        parent, line, "show", "One of an agent's commits, or a file as it was at it",
        "With COMMIT: its message, its files and its patch. With COMMIT:PATH: the file as it was "
        "at that commit, byte for byte (a directory: its entries); PATH is taken literally and "
        "must lie inside the agent's worktree. COMMIT is any name git takes (`orv log` lists "
        "them; HEAD is the agent's last commit) and must be one of the agent's own.\n\nExample:\n"
        "  orv show quill HEAD\n  orv show quill 1a2b3c4:notes.md > old-notes.md");
    complete_as(
        show_command->add_option("ID", args->agent, line.help.column("The agent"))->required(),
        ValueKind::AgentId, line);
    complete_as(show_command
                    ->add_option("COMMIT[:PATH]", args->what,
                                 line.help.column("A commit, or a file at a commit"))
                    ->required(),
                ValueKind::CommitPath, line);
    show_command->add_flag("--stat", args->stat,
                           line.help.column("A commit's files with counts, no patch"));
    add_pager_options(*show_command, line);
    add_json_flag(*show_command, line);
    // Captures the whole line and not just its options, because show() and the help's width are
    // needed as well.
    run_with(*show_command, line, [args, &line] {
        auto shown = look(*args);
        if (!shown) {
            return print(failed(shown.error(), line.options));
        }
        if (line.options.json) {
            return print(json_report(shown_json(*shown), kDone));
        }
        if (const auto* entry = std::get_if<ops::HistoryEntry>(&shown->item)) {
            return show(commit_text(*entry, *shown, line.options, line.help.width), line);
        }
        // A file is its bytes, for a redirection as much as for a person: paged only when a
        // person reads it.
        return show(file_text(std::get<ops::FileAtCommit>(shown->item), *shown, line.options),
                    line);
    });
}

}  // namespace orv::cli
