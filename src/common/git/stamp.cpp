#include <orv/git/stamp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/refusal.hpp>
#include <orv/git/stamp_cache.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/limited_run.hpp>
#include <orv/platform/process.hpp>

namespace orv::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kSubjectLimit = 72;

std::atomic<bool> stamp_warned{false};

std::optional<std::string> last_component_text(fs::path path) {
    while (path.has_relative_path() && !path.has_filename()) {
        path = path.parent_path();  // "a/b/" names b, as the user meant
    }
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return platform::path_to_utf8(name);
}

// What one query answered: its standard output when it succeeded, else why it did not.
struct Answer {
    std::optional<std::string> out;  // untrimmed, not yet checked for UTF-8
    bool started = true;             // false: git could not be started at all
    bool no_repository = false;      // git said the directory is in no repository
};

// The queries describe the user's project, so they run in the user's environment (a hook's
// GIT_DIR names that project). Only what would change the text they print is set aside: the
// locale (git's messages are read here, and LANGUAGE would pick a translation even under
// LC_ALL), and colour.
Answer ask_git(const fs::path& dir, std::span<const std::string> args) {
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = {"-C", platform::path_to_os_text(dir), "-c", "color.ui=never"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.input = platform::Stdio::Null;
    launch.output = platform::Stdio::Pipe;
    launch.error = platform::Stdio::Pipe;
    launch.extra_env = {{"LC_ALL", "C"}};
    launch.removed_env = {"LANGUAGE"};
    auto run = platform::run_limited(launch, {}, limits::kStampQuery);
    if (!run) {
        return {.out = std::nullopt, .started = false};
    }
    // A query ended by the watchdog did not succeed, so a time-out falls out here as well.
    if (run->timed_out || !run->finished) {
        return {};
    }
    const platform::Finished& finished = *run->finished;
    if (!finished.status.success()) {
        return {.out = std::nullopt, .no_repository = says_outside_any_repository(finished.err)};
    }
    return {.out = finished.out};
}

// One fact of an answer: the text trimmed, or nothing when it is not UTF-8.
std::optional<std::string> fact_text(std::string_view text) {
    if (!base::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return std::string(base::trim(text));
}

std::optional<std::string> fact_of(const Answer& answer) {
    return answer.out ? fact_text(*answer.out) : std::nullopt;
}

}  // namespace

std::optional<std::string> project_query(const fs::path& dir, std::span<const std::string> args) {
    return fact_of(ask_git(dir, args));
}

namespace {

// What the operating system calls this machine, learned once: the name rarely changes while a
// process runs, and the stamp of every commit would otherwise pay for asking again.
const std::optional<std::string>& system_host_name_once() {
    static const std::optional<std::string> name = []() -> std::optional<std::string> {
        const std::optional<std::string> raw = platform::system_host_name();
        if (!raw) {
            return std::nullopt;
        }
        std::string text(base::trim(base::decode_utf8_lossy(*raw)));
        return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    }();
    return name;
}

// The `hostname` program, where the system's own name cannot be had without it.
std::optional<std::string> host_name_from_program() {
    platform::LaunchSpec launch;
    launch.program = "hostname";
    launch.input = platform::Stdio::Null;
    launch.error = platform::Stdio::Null;
    if (auto run = platform::run_to_end(launch); run && run->status.success()) {
        std::string name(base::trim(base::decode_utf8_lossy(run->out)));
        if (!name.empty()) {
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string host_name() {
    if (auto name = platform::read_env("COMPUTERNAME"); name && !name->empty()) {
        return *name;
    }
    if (const std::optional<std::string>& name = system_host_name_once()) {
        return *name;
    }
    return host_name_from_program().value_or("unknown");
}

namespace {

// The name of the top folder git named, else the folder's own name, else "unknown".
std::string project_name_from(const std::optional<std::string>& top, const fs::path& dir) {
    if (top) {
        const fs::path top_path = platform::path_from_utf8(*top);
        if (top_path.has_filename()) {
            return platform::path_to_utf8_lossy(top_path.filename());
        }
    }
    return last_component_text(dir).value_or("unknown");
}

}  // namespace

std::string project_name(const fs::path& dir) {
    return project_name_from(
        project_query(dir, std::vector<std::string>{"rev-parse", "--show-toplevel"}), dir);
}

std::string first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return std::string(base::trim_end(line));
}

std::string shorten_subject(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    line = base::trim(line);
    if (base::scalar_count(line) <= kSubjectLimit) {
        return std::string(line);
    }
    return std::string(base::first_scalars(line, kSubjectLimit)) + "\u2026";
}

namespace {

std::atomic<bool> warn_when_outside{true};

// What the single query for one fact answers; used where a combined run gave no answer.
struct SingleQuery {
    std::optional<std::string> fact;
    bool no_repository = false;
};

SingleQuery ask_alone(const fs::path& dir, std::vector<std::string> args) {
    const Answer answer = ask_git(dir, args);
    return {fact_of(answer), answer.no_repository};
}

const std::vector<std::string> kLastCommitQuery = {"log", "-1", "--no-show-signature", "--no-color",
                                                   "--format=%H%n%s"};
const std::vector<std::string> kWhereQuery = {"rev-parse", "--show-toplevel", "--abbrev-ref",
                                              "HEAD"};

// Whether git may find a repository around `dir`: the environment names one, or a ".git" lies in
// it or above it (as in every working tree but a bare repository's). Only a guess, which decides
// no fact: outside any repository the last commit's query says so and nothing more is asked.
bool may_find_repository(const fs::path& dir) {
    if (platform::read_env("GIT_DIR")) {
        return true;
    }
    std::error_code ec;
    fs::path at = fs::absolute(dir, ec);
    for (int depth = 0; !ec && depth < 256; ++depth) {
        if (platform::entry_exists(at / ".git")) {
            return true;
        }
        const fs::path parent = at.parent_path();
        if (parent == at) {
            break;
        }
        at = parent;
    }
    return false;
}

// Where a repository may be found, the top folder and the branch are asked beside the last
// commit, on a thread of their own (on this one when none can be started): the two runs need
// nothing of each other, and the stamp sits on the path of a process's first commit (every commit
// of the command line). Else the question waits for the last commit's answer, which usually makes
// it needless.
std::optional<std::future<Answer>> ask_where_beside(const fs::path& dir) {
    if (!may_find_repository(dir)) {
        return std::nullopt;
    }
    const auto ask = [dir] { return ask_git(dir, kWhereQuery); };
    try {
        return std::async(std::launch::async, ask);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

// Each fact is what its own query (rev-parse HEAD, rev-parse --abbrev-ref HEAD, log -1
// --pretty=%s, rev-parse --show-toplevel) would answer, however the runs are grouped: a combined
// run answers for its facts only when it succeeded, each fact is checked for UTF-8 on its own, and
// a fact that a combined run did not give is asked for alone. So a subject that is not UTF-8
// leaves out only the Head-Subject line, and a bare repository (no top folder) still names its
// branch.
LearnedStamp learn_stamp(const fs::path& dir) {
    LearnedStamp learned;
    StampFacts& facts = learned.facts;
    CommitStamp& stamp = facts.stamp;
    stamp.machine = host_name();

    std::optional<std::future<Answer>> asked_where = ask_where_beside(dir);
    // The last commit. A signature shown by the user's log.showSignature would come first in the
    // output; the subject has no line break in it.
    const Answer last = ask_git(dir, kLastCommitQuery);
    if (!last.started || last.no_repository) {
        // Every other query would meet the same: no git, or no repository around the directory.
        facts.missing_commit =
            last.no_repository ? MissingCommit::NoRepository : MissingCommit::GitFailed;
        stamp.project = project_name_from(std::nullopt, dir);
        return learned;
    }
    if (last.out) {
        const std::string_view out = *last.out;
        const std::size_t newline = std::min(out.find('\n'), out.size());
        stamp.head_sha = fact_text(out.substr(0, newline));
        if (auto subject = fact_text(out.substr(std::min(newline + 1, out.size())))) {
            stamp.head_subject = shorten_subject(*subject);
        }
    }
    if (!stamp.head_sha || stamp.head_sha->empty()) {
        const SingleQuery head = ask_alone(dir, {"rev-parse", "HEAD"});
        stamp.head_sha = head.fact;
        if (!stamp.head_sha) {
            facts.missing_commit =
                head.no_repository ? MissingCommit::NoRepository : MissingCommit::GitFailed;
        }
    }

    // The top folder and the branch. A branch name holds no line break, so it is the last line,
    // and everything before it is the top folder's path, whatever that path holds.
    std::optional<std::string> top;
    const Answer where = asked_where ? asked_where->get() : ask_git(dir, kWhereQuery);
    if (where.out) {
        std::string_view out = *where.out;
        if (out.ends_with('\n')) {
            out.remove_suffix(1);
        }
        const std::size_t newline = out.rfind('\n');
        if (newline != std::string_view::npos) {
            top = fact_text(out.substr(0, newline));
            stamp.current_branch = fact_text(out.substr(newline + 1));
        }
    }
    if (!top && !stamp.current_branch && !where.no_repository) {
        top = ask_alone(dir, {"rev-parse", "--show-toplevel"}).fact;
        stamp.current_branch = ask_alone(dir, {"rev-parse", "--abbrev-ref", "HEAD"}).fact;
    }
    stamp.project = project_name_from(top, dir);
    if (top) {
        learned.top = platform::path_from_utf8(*top);
    }
    return learned;
}

StampFacts learn_stamp_facts(const fs::path& dir) {
    return learn_stamp(dir).facts;
}

CommitStamp take_stamp(const StampFacts& facts) {
    const bool warn =
        facts.missing_commit == MissingCommit::GitFailed ||
        (facts.missing_commit == MissingCommit::NoRepository && warn_when_outside.load());
    if (warn && !stamp_warned.exchange(true)) {
        platform::write_stderr(
            "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
    }
    return facts.stamp;
}

CommitStamp collect_stamp(const fs::path& dir) {
    return take_stamp(stamp_facts(dir));
}

fs::path stamp_directory() {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? fs::path(".") : here;
}

CommitStamp stamp_current_dir() {
    return collect_stamp(stamp_directory());
}

void warn_outside_repository(bool warn) {
    warn_when_outside.store(warn);
}

std::string format_stamp(const CommitStamp& stamp) {
    std::string text = "Machine: " + first_line(stamp.machine);
    text += "\nProject: " + first_line(stamp.project);
    const std::pair<const char*, const std::optional<std::string>*> optional_lines[] = {
        {"\nBranch: ", &stamp.current_branch},
        {"\nHead-SHA: ", &stamp.head_sha},
        {"\nHead-Subject: ", &stamp.head_subject},
    };
    for (const auto& [label, value] : optional_lines) {
        if (*value) {
            text += label + first_line(**value);
        }
    }
    return text;
}

}  // namespace orv::git
