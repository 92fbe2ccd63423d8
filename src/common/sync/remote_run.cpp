#include <orv/sync/remote_run.hpp>

#include <atomic>
#include <optional>
#include <system_error>

#include <orv/git/run_marker.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/identity.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;

// Ref updates are quick; a writer holding the repository's lock longer is busy with a bootstrap
// or a worktree add, and the locks wait for the next sync.
constexpr std::chrono::milliseconds kRefUpdateLockPatience{2000};

// "<pid>-<start>-<thread>": this process's identity with the characters a file name keeps.
std::string thread_marker_name() {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned index = next++;
    std::string name = platform::own_process_identity();
    for (char& c : name) {
        if (!(c >= '0' && c <= '9')) {
            c = '-';
        }
    }
    return name + "-" + std::to_string(index);
}

// Whether the process a marker directory is named after ("<pid>-<start>-<thread>") still runs.
bool owner_runs(const std::string& name) {
    const std::size_t first = name.find('-');
    const std::size_t second = name.find('-', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos || first == 0 || first > 18) {
        return false;
    }
    const std::string pid = name.substr(0, first);
    const std::string identity = pid + ":" + name.substr(first + 1, second - first - 1);
    return platform::running_process_identity(std::stoll(pid)) == identity;
}

}  // namespace

std::expected<std::string, git::GitError> remote_run(std::vector<std::string> args,
                                                     std::chrono::milliseconds limit) {
    const owlery::Layout layout = owlery::home_layout();
    const fs::path marks = layout.remote_runs() / thread_marker_name();
    std::error_code ec;
    fs::create_directories(marks, ec);
    std::optional<git::RunMarker> marker;
    if (!ec) {
        marker.emplace(marks, limit);
    }
    // takes_locks stays off: the marker above is this run's, and the bare repository's own
    // marker belongs to the steps that hold the repository's lock.
    return git::run_git(
        {.place = git::Place::Bare, .dir = layout.seed(), .args = std::move(args), .limit = limit});
}

void clear_locks_of_dead_remote_runs() {
    const owlery::Layout layout = owlery::home_layout();
    std::error_code ec;
    for (fs::directory_iterator it(layout.remote_runs(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path marks = it->path();
        const auto run = git::dead_run(marks);
        if (!run) {
            // A live process's, or one whose runs all ended: that one goes once its process has.
            const std::string name = platform::path_to_utf8_lossy(marks.filename());
            if (!name.empty() && name.find_first_not_of("0123456789-") == std::string::npos &&
                !owner_runs(name)) {
                std::error_code ignored;
                fs::remove(marks, ignored);  // only when empty: a marker keeps it
            }
            continue;
        }
        auto lock = owlery::lock_repository(kRefUpdateLockPatience);
        if (!lock) {
            return;
        }
        std::vector<fs::path> candidates = {layout.seed() / "packed-refs.lock"};
        std::error_code listed;
        const fs::path origin = layout.seed() / "refs" / "remotes" / "origin";
        for (fs::directory_iterator ref(origin, listed); !listed && ref != fs::directory_iterator();
             ref.increment(listed)) {
            if (ref->path().extension() == ".lock") {
                candidates.push_back(ref->path());
            }
        }
        for (const fs::path& candidate : candidates) {
            (void)git::remove_lock_of_dead_run(*run, candidate);
        }
        git::forget_dead_run(marks);
        std::error_code ignored;
        fs::remove(marks, ignored);
    }
}

}  // namespace orv::sync
