#include <orv/owlery/home.hpp>

#include <optional>
#include <system_error>
#include <utility>

#include <orv/base/fatal.hpp>
#include <orv/base/io_error.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/error_text.hpp>
#include <orv/platform/fs.hpp>

namespace orv::owlery {

namespace {

void ensure_directory(const fs::path& path, std::string_view failure_message) {
    // Anything that can be looked up counts as present, even a file: the home is never replaced
    // or second-guessed here. A lookup that fails for any reason leads to a creation attempt,
    // whose own error is then the one reported.
    if (platform::exists_following_links(path)) {
        return;
    }
    // A run as another user (root in a user's home) leaves directories the home's owner can use.
    std::error_code ec;
    platform::create_directories_as_parent(path, ec);
    if (ec) {
        base::raise_fatal(failure_message, platform::error_text(ec));
    }
}

// The value of a variable that is set, valid text and not empty.
std::optional<std::string> non_empty_env(const platform::EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return *value;
}

// Joins Windows path text with a backslash, without doubling a separator already there. Like a
// path join, an empty base adds nothing: an empty USERPROFILE gives a relative path.
std::string join_windows(std::string base, std::string_view part) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/') {
        base += '\\';
    }
    base += part;
    return base;
}

// The home a ThreadHome of this thread names, if any.
thread_local const fs::path* thread_home = nullptr;

// The home at `home`, created when nothing is there. A lock this thread holds in it says it is
// there: an operation's steps below its lock do not look again.
void ensure_home(const fs::path& home, std::string_view failure_message) {
    if (holds_lock_in(home) || holds_lock_in(layout_at(home).locks())) {
        return;
    }
    ensure_directory(home, failure_message);
}

}  // namespace

ThreadHome::ThreadHome(fs::path home) : home_(std::move(home)), replaced_(thread_home) {
    thread_home = &home_;
}

ThreadHome::~ThreadHome() {
    thread_home = replaced_;
}

fs::path home_dir() {
    if (thread_home != nullptr) {
        ensure_home(*thread_home, "Failed to create orv home directory");
        return *thread_home;
    }
    if (auto configured = non_empty_env(platform::read_env, "ORV_HOME")) {
        fs::path home = platform::path_from_utf8(*configured);
        ensure_home(home, "Failed to create ORV_HOME directory");
        return home;
    }
    fs::path home = default_home_dir();
    ensure_home(home, "Failed to create orv home directory");
    return home;
}

fs::path home_location() {
    if (thread_home != nullptr) {
        return *thread_home;
    }
    if (auto configured = non_empty_env(platform::read_env, "ORV_HOME")) {
        return platform::path_from_utf8(*configured);
    }
    return default_home_dir();
}

fs::path tracked_location() {
    return layout_location().tracked();
}

Layout home_layout() {
    return layout_at(home_dir());
}

Layout layout_location() {
    return layout_at(home_location());
}

const Layout& ensure_tracked_dir(const Layout& layout) {
    // Its lock files lie below it.
    if (!holds_lock_in(layout.locks())) {
        ensure_directory(layout.tracked(), "Failed to create psyche directory");
    }
    return layout;
}

fs::path default_home_dir() {
    switch (platform::data_dir_rule()) {
        case platform::DataDirRule::WindowsLocalAppData: {
            auto home = windows_default_home(platform::read_env);
            if (!home) {
                base::raise_fatal("LOCALAPPDATA or USERPROFILE must be set on Windows",
                                  home.error());
            }
            return platform::path_from_utf8(*home);
        }
        case platform::DataDirRule::XdgBaseDirectories:
            break;
    }
    auto home = xdg_default_home(platform::read_env);
    if (!home) {
        base::raise_fatal("XDG_DATA_HOME or HOME must be set", home.error());
    }
    return *home;
}

std::expected<fs::path, std::string> xdg_default_home(const platform::EnvLookup& env) {
    // The base-directory rule says a relative XDG_DATA_HOME is invalid and must be ignored.
    if (auto data_home = non_empty_env(env, "XDG_DATA_HOME")) {
        fs::path base = platform::path_from_utf8(*data_home);
        if (base.is_absolute()) {
            return base / "orv";
        }
    }
    auto home = env("HOME");
    if (!home) {
        return std::unexpected(platform::describe(home.error()));
    }
    // An empty HOME would put the home under whatever the current directory happens to be.
    if (home->empty()) {
        return std::unexpected(platform::describe(platform::EnvError::NotPresent));
    }
    return platform::path_from_utf8(*home) / ".local" / "share" / "orv";
}

std::expected<std::string, std::string> windows_default_home(const platform::EnvLookup& env) {
    if (auto local = non_empty_env(env, "LOCALAPPDATA")) {
        return join_windows(*local, "orv");
    }
    // Unlike LOCALAPPDATA, an empty USERPROFILE is taken as it is.
    auto profile = env("USERPROFILE");
    if (!profile) {
        return std::unexpected(platform::describe(profile.error()));
    }
    return join_windows(join_windows(join_windows(*profile, "AppData"), "Local"), "orv");
}

fs::path owlery_dir() {
    fs::path dir = home_layout().owlery();
    ensure_directory(dir, "Failed to create owlery directory");
    return dir;
}

fs::path tracked_dir() {
    return ensure_tracked_dir(home_layout()).tracked();
}

fs::path seed_repo_dir() {
    return ensure_tracked_dir(home_layout()).seed();
}

fs::path agent_worktree_dir(std::string_view id) {
    return ensure_tracked_dir(home_layout()).agent(id);
}

fs::path project_worktree_dir(std::string_view name) {
    return ensure_tracked_dir(home_layout()).worktree(WorktreeKind::Project, name);
}

fs::path agent_info_path(std::string_view id) {
    return ensure_tracked_dir(home_layout()).agent_info(id);
}

fs::path owlery_agent_dir(std::string_view id) {
    owlery_dir();
    return home_layout().owlery_agent(id);
}

fs::path owlery_info_path(std::string_view id) {
    owlery_dir();
    return home_layout().owlery_info(id);
}

std::string git_path_text(const fs::path& path) {
    std::string text = platform::path_to_utf8_lossy(path);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    constexpr std::string_view verbatim = "//?/";
    if (text.starts_with(verbatim)) {
        text.erase(0, verbatim.size());
    }
    return text;
}

std::expected<void, base::IoError> write_file_atomic(const fs::path& target,
                                                     std::string_view bytes) {
    std::string name = "epoch";
    if (auto last = platform::path_to_utf8(target.filename()); last && !last->empty()) {
        name = *last;
    }
    const fs::path temporary = target.parent_path() / platform::path_from_utf8(name + ".tmp");
    if (auto written = platform::write_file(temporary, bytes); !written) {
        return written;
    }
    // Written by another user (root in a user's home), the file still belongs to the home's owner.
    if (auto kept = platform::keep_owner_of(temporary, target); !kept) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return kept;
    }
    // On Windows an editor, the search indexer or an antivirus scan holding the target makes a
    // plain rename fail now and then: the rename is the durable replace's, with its retries.
    return platform::rename_over(temporary, target);
}

}  // namespace orv::owlery
