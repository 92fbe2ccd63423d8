#include "common/git/stamp.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/console.hpp"
#include "base/utf8.hpp"
#include "common/git/limited_run.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stamp sits on the commit path: each query gets this long, and a missing answer only
// leaves a line out of the stamp.
constexpr std::chrono::milliseconds kQueryLimit = 500ms;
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

}  // namespace

std::optional<std::string> quick_git(const fs::path& dir, std::span<const std::string> args) {
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = {"-C", platform::path_to_os_text(dir)};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.input = platform::Stdio::Null;
    launch.output = platform::Stdio::Pipe;
    launch.error = platform::Stdio::Null;
    auto run = run_limited(launch, {}, kQueryLimit);
    // A query ended by the watchdog did not succeed, so a time-out falls out here as well.
    if (!run || !run->finished) {
        return std::nullopt;
    }
    const platform::Finished& finished = *run->finished;
    if (!finished.status.success() || !base::is_valid_utf8(finished.out)) {
        return std::nullopt;
    }
    return std::string(base::trim(finished.out));
}

std::string host_name() {
    if (auto name = platform::read_env("COMPUTERNAME"); name && !name->empty()) {
        return *name;
    }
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
    return "unknown";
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

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string project_name(const fs::path& dir) {
    return project_name_from(
        quick_git(dir, std::vector<std::string>{"rev-parse", "--show-toplevel"}), dir);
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

// The facts come from two git runs instead of one per fact. The last commit's id and subject come
// from one log; when there is a last commit, one rev-parse names the top folder and the branch,
// and when there is none (outside any repository, or before the first commit, where HEAD names
// nothing yet) only the top folder is asked for, as it may still exist.
CommitStamp collect_stamp(const fs::path& dir) {
    CommitStamp stamp;
    stamp.machine = host_name();
    std::optional<std::string> top;
    if (auto last = quick_git(dir, std::vector<std::string>{"log", "-1", "--format=%H%n%s"})) {
        const auto lines = lines_of(*last);
        stamp.head_sha = std::string(base::trim(lines[0]));
        stamp.head_subject = shorten_subject(lines.size() > 1 ? lines[1] : std::string_view());
        if (auto both = quick_git(dir, std::vector<std::string>{"rev-parse", "--show-toplevel",
                                                                "--abbrev-ref", "HEAD"})) {
            const auto where = lines_of(*both);
            top = std::string(base::trim(where[0]));
            if (where.size() > 1) {
                stamp.current_branch = std::string(base::trim(where[1]));
            }
        }
    } else {
        top = quick_git(dir, std::vector<std::string>{"rev-parse", "--show-toplevel"});
    }
    stamp.project = project_name_from(top, dir);
    if (!stamp.head_sha && !stamp_warned.exchange(true)) {
        base::write_stderr(
            "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
    }
    return stamp;
}

CommitStamp stamp_current_dir() {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return collect_stamp(ec ? fs::path(".") : here);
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
