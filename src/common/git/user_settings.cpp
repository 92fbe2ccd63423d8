#include <orv/git/user_settings.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <orv/base/utf8.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>

namespace orv::git {
namespace {

namespace fs = std::filesystem;

// Every setting of the user's that still reaches one of the library's runs, with why. Each is a
// fetch's or push's (safe.directory too: a local run names its repository, and git asks for no
// trust in a repository it is told to use); nothing at all reaches a local run.
constexpr std::array kAllowed = {
    AllowedSetting{"credential", true, "",
                   "the user's credential helpers, user names and their per-URL forms: how the "
                   "remote learns who pushes"},
    AllowedSetting{"url", true, "insteadof",
                   "the user's URL rewrites: a short name, or an https URL the user reaches over "
                   "ssh"},
    AllowedSetting{"url", true, "pushinsteadof", "the same, for pushes only"},
    AllowedSetting{"http", true, "",
                   "proxy, certificates and their backend (Git for Windows sets these in its "
                   "system file), cookies, extra headers, the HTTP version, per URL or for all"},
    AllowedSetting{"core", false, "sshcommand", "the user's ssh program and its options"},
    AllowedSetting{"ssh", false, "variant",
                   "which ssh the command is, for the options git gives it"},
    AllowedSetting{"core", false, "gitproxy", "the proxy command for git:// URLs"},
    AllowedSetting{"safe", false, "directory",
                   "a remote on this machine that another account owns (a shared repository, a "
                   "disk that records no owner): git serves it only where the user said to trust "
                   "it, and takes that only from the system and global files"},
};

// How long after a change a file's time is not trusted to tell the next change from it: a change
// within the same tick of the file system's clock, at the same size, would look the same. Times
// kept in whole hundredths of a second or coarser (FAT's two seconds, exFAT's ten milliseconds,
// ext3's seconds) get the stamp cache's three seconds; finer ones (ext4, btrfs, NTFS) change with
// the kernel's clock tick, a few milliseconds. Settings read within the window are not kept.
constexpr std::int64_t kCoarseWindowNs = 3'000'000'000;
constexpr std::int64_t kFineWindowNs = 50'000'000;
constexpr std::int64_t kCoarseTickNs = 10'000'000;

std::int64_t racy_window_ns(std::int64_t modified_ns) {
    return modified_ns % kCoarseTickNs == 0 ? kCoarseWindowNs : kFineWindowNs;
}
// Repositories a process reads for: one per worktree it syncs.
constexpr std::size_t kMaxKeptRepositories = 64;

// What decides which files git reads as the user's: where the home is and which files are named.
constexpr std::array<std::string_view, 8> kFileChoosingVariables = {
    "HOME",
    "XDG_CONFIG_HOME",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    "GIT_CONFIG_NOSYSTEM",
    "USERPROFILE",
    "HOMEDRIVE",
    "HOMEPATH",
};

std::string lower(std::string_view text) {
    return base::ascii_lower(text);
}

std::string env_or_empty(std::string_view name) {
    return platform::read_env(name).value_or(std::string());
}

// The files git reads as the user's where it finds them, present or not: a file made later must
// show as a change too. (git names the ones it read in its listing, includes among them.)
std::vector<fs::path> default_files() {
    std::vector<fs::path> files;
    const std::string global = env_or_empty("GIT_CONFIG_GLOBAL");
    if (!global.empty()) {
        files.push_back(platform::path_from_utf8(global));
    } else {
        const std::string home = env_or_empty("HOME");
        const std::string xdg = env_or_empty("XDG_CONFIG_HOME");
        if (!xdg.empty()) {
            files.push_back(platform::path_from_utf8(xdg) / "git" / "config");
        } else if (!home.empty()) {
            files.push_back(platform::path_from_utf8(home) / ".config" / "git" / "config");
        }
        if (!home.empty()) {
            files.push_back(platform::path_from_utf8(home) / ".gitconfig");
        }
    }
    if (const std::string system = env_or_empty("GIT_CONFIG_SYSTEM"); !system.empty()) {
        files.push_back(platform::path_from_utf8(system));
    }
    return files;
}

struct WatchedFile {
    fs::path path;
    std::optional<platform::FileVersion> version;
};

struct Learned {
    std::string key;
    std::vector<WatchedFile> watched;
    std::vector<UserSetting> allowed;
    std::optional<fs::path> safe_file;
};

std::mutex kept_mutex;
std::vector<Learned> kept;

std::string key_of(const EnvPairs& repository) {
    std::string key;
    for (const auto& [name, value] : repository) {
        key += name + "=" + value + '\0';
    }
    for (std::string_view name : kFileChoosingVariables) {
        const auto value = platform::read_env(name);
        key += std::string(name) + (value ? "=" + *value : std::string("\x01")) + '\0';
    }
    return key;
}

bool still_holds(const Learned& learned) {
    return std::all_of(learned.watched.begin(), learned.watched.end(), [](const WatchedFile& file) {
        return platform::file_version(file.path) == file.version;
    });
}

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string hex64(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// FNV-1a: names the file after its content, so every process with the same values shares it.
std::uint64_t content_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    return hash;
}

// The private file with the user's safe.directory values, written where only this user may
// write; nothing when there are none, or no such place (the run then trusts no other account's
// repository, and git says so in its own words).
std::optional<fs::path> safe_directory_file(std::span<const UserSetting> allowed) {
    const std::string text = safe_directory_file_text(allowed);
    if (text.empty()) {
        return std::nullopt;
    }
    const std::optional<fs::path> dir = platform::private_directory();
    if (!dir) {
        return std::nullopt;
    }
    const fs::path file = *dir / ("safe-directories-" + hex64(content_hash(text)) + ".gitconfig");
    if (const auto written = platform::read_regular_file(file, text.size() + 1);
        written && *written == text) {
        return file;
    }
    if (!platform::replace_file_durably(file, text, platform::FileAccess::OwnerOnly)) {
        return std::nullopt;
    }
    return file;
}

std::expected<Learned, GitError> learn(const std::string& key, const EnvPairs& repository,
                                       std::chrono::milliseconds limit) {
    const std::int64_t started = wall_clock_ns();
    // Outside: the user's own configuration, as the user's git reads it for this repository
    // (includes followed, conditional ones judged here); the caller's -c settings are dropped.
    auto listed = run_git(
        {.place = Place::Outside,
         .args = {"config", "--list", "--null", "--show-scope", "--show-origin", "--includes"},
         .limit = limit,
         .env = repository});
    if (!listed) {
        return std::unexpected(listed.error());
    }
    ListedUserSettings read = read_listed_settings(*listed);
    Learned learned{key, {}, std::move(read.allowed), std::nullopt};
    std::vector<fs::path> files = default_files();
    files.insert(files.end(), read.files.begin(), read.files.end());
    learned.safe_file = safe_directory_file(learned.allowed);
    if (learned.safe_file) {
        files.push_back(*learned.safe_file);
    }
    for (fs::path& file : files) {
        std::optional<platform::FileVersion> version = platform::file_version(file);
        learned.watched.push_back({std::move(file), version});
    }
    const bool settled =
        std::all_of(learned.watched.begin(), learned.watched.end(), [&](const WatchedFile& file) {
            return !file.version ||
                   file.version->modified_ns < started - racy_window_ns(file.version->modified_ns);
        });
    if (settled) {
        const std::lock_guard guard(kept_mutex);
        std::erase_if(kept, [&](const Learned& entry) { return entry.key == key; });
        if (kept.size() >= kMaxKeptRepositories) {
            kept.erase(kept.begin());
        }
        kept.push_back(learned);
    }
    return learned;
}

std::expected<Learned, GitError> user_settings_for(const EnvPairs& repository,
                                                   std::chrono::milliseconds limit) {
    const std::string key = key_of(repository);
    {
        const std::lock_guard guard(kept_mutex);
        const auto found = std::find_if(kept.begin(), kept.end(),
                                        [&](const Learned& entry) { return entry.key == key; });
        if (found != kept.end() && still_holds(*found)) {
            return *found;
        }
    }
    return learn(key, repository, limit);
}

// Git's configuration syntax for a value: quoted, with its backslashes, quotes and line ends
// escaped.
std::string quoted_value(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::span<const AllowedSetting> allowed_user_settings() {
    return kAllowed;
}

bool is_allowed_user_setting(std::string_view key) {
    const std::size_t first = key.find('.');
    const std::size_t last = key.rfind('.');
    if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) {
        return false;
    }
    const std::string section = lower(key.substr(0, first));
    const std::string variable = lower(key.substr(last + 1));
    const bool has_subsection = last != first;
    return std::any_of(kAllowed.begin(), kAllowed.end(), [&](const AllowedSetting& allowed) {
        return allowed.section == section && (allowed.any_subsection || !has_subsection) &&
               (allowed.variable.empty() || allowed.variable == variable);
    });
}

ListedUserSettings read_listed_settings(std::string_view listed) {
    ListedUserSettings read;
    std::vector<std::string_view> fields = base::split(listed, '\0');
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        const std::string_view scope = fields[i];
        const std::string_view origin = fields[i + 1];
        const std::string_view entry = fields[i + 2];
        if (scope != "system" && scope != "global") {
            continue;
        }
        constexpr std::string_view kFile = "file:";
        if (origin.starts_with(kFile)) {
            fs::path file = platform::path_from_utf8(origin.substr(kFile.size()));
            if (std::find(read.files.begin(), read.files.end(), file) == read.files.end()) {
                read.files.push_back(std::move(file));
            }
        }
        const std::size_t line_end = entry.find('\n');
        const std::string_view key = entry.substr(0, line_end);
        if (!is_allowed_user_setting(key)) {
            continue;
        }
        read.allowed.push_back({std::string(key), line_end == std::string_view::npos
                                                      ? std::string("true")
                                                      : std::string(entry.substr(line_end + 1))});
    }
    return read;
}

std::string safe_directory_file_text(std::span<const UserSetting> settings) {
    std::string text;
    for (const UserSetting& setting : settings) {
        if (lower(setting.key) == "safe.directory") {
            text += "\tdirectory = " + quoted_value(setting.value) + "\n";
        }
    }
    return text.empty() ? text : "[safe]\n" + text;
}

std::expected<EnvPairs, GitError> own_configuration_env(bool remote, const EnvPairs& repository,
                                                        std::chrono::milliseconds limit) {
    EnvPairs pairs = {{"GIT_CONFIG_NOSYSTEM", "1"},
                      {"GIT_CONFIG_GLOBAL", platform::null_device_path()}};
    if (!remote) {
        return pairs;
    }
    auto learned = user_settings_for(repository, limit);
    if (!learned) {
        return std::unexpected(learned.error());
    }
    if (learned->safe_file) {
        pairs[1].second = platform::path_to_os_text(*learned->safe_file);
    }
    std::size_t count = 0;
    for (const UserSetting& setting : learned->allowed) {
        if (lower(setting.key) == "safe.directory") {
            continue;
        }
        pairs.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), setting.key);
        pairs.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), setting.value);
        ++count;
    }
    pairs.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
    return pairs;
}

}  // namespace orv::git
