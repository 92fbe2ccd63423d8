#include <orv/git/stamp_cache.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/link_file.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>

namespace orv::git {
namespace {

namespace fs = std::filesystem;

// How long after a change a file's time is not trusted to tell the next change from it: file
// systems keep times in ticks of up to two seconds, and a file written in the same tick at the
// same size could otherwise pass for the one that was looked at.
constexpr std::chrono::seconds kRacyWindow{3};
// Directories a process stamps from: one, usually; a few in a program that moves around.
constexpr std::size_t kMaxKept = 16;
// How far above the directory discovery may have found the repository before it is not worth
// watching the way up.
constexpr int kMaxDiscoveryDepth = 64;
constexpr std::size_t kMaxSmallFileBytes = 64 << 10;

// What, beside the directory, decides what git answers there: the variables that choose the
// repository, its objects, its refs and its configuration (those `git rev-parse --local-env-vars`
// lists, and the configuration a caller passes on), and where the user's own configuration is.
constexpr std::array<std::string_view, 21> kDecidingVariables = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_GRAFT_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_SHALLOW_FILE",
    "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    "GIT_CONFIG_NOSYSTEM",
    "GIT_CONFIG_COUNT",
    "HOME",
    "XDG_CONFIG_HOME",
};
// GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> count up to GIT_CONFIG_COUNT; beyond this many the
// environment is not worth keying on, and the facts are not kept.
constexpr int kMaxConfigPairs = 256;

// The deciding variables as one text, each "NAME=value" or "NAME" and a mark for unset or not
// text; nothing when there are too many to key on.
std::optional<std::string> environment_key() {
    std::string key;
    const auto add = [&key](std::string_view name) {
        key += name;
        const auto value = platform::read_env(name);
        if (value) {
            key += '=';
            key += *value;
        } else {
            key += value.error() == platform::EnvError::NotPresent ? '\x01' : '\x02';
        }
        key += '\0';
    };
    for (std::string_view name : kDecidingVariables) {
        add(name);
    }
    const auto count_text = platform::read_env("GIT_CONFIG_COUNT");
    if (count_text && !count_text->empty()) {
        int count = 0;
        const char* end = count_text->data() + count_text->size();
        const auto parsed = std::from_chars(count_text->data(), end, count);
        if (parsed.ec != std::errc() || parsed.ptr != end || count > kMaxConfigPairs) {
            return std::nullopt;
        }
        for (int i = 0; i < count; ++i) {
            add("GIT_CONFIG_KEY_" + std::to_string(i));
            add("GIT_CONFIG_VALUE_" + std::to_string(i));
        }
    }
    return key;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One entry whose state tells whether the facts still hold. A directory that git writes into all
// the time (".git" itself, where every command makes its lock files) is only checked for being
// the same directory: what matters there is that no other repository took its place.
struct Watched {
    fs::path path;
    std::optional<platform::FileVersion> version;  // nothing: there was no entry
    bool identity_only = false;
};

Watched watch(fs::path path, bool identity_only = false) {
    std::optional<platform::FileVersion> version = platform::file_version(path);
    return {std::move(path), std::move(version), identity_only};
}

bool unchanged(const Watched& watched) {
    const std::optional<platform::FileVersion> now = platform::file_version(watched.path);
    if (!watched.identity_only) {
        return now == watched.version;
    }
    if (now.has_value() != watched.version.has_value()) {
        return false;
    }
    return !now || (now->device == watched.version->device && now->file == watched.version->file);
}

// Every watched file last changed before `instant`, so that a later change shows in its time.
bool settled_before(const std::vector<Watched>& watched, std::int64_t instant) {
    for (const Watched& entry : watched) {
        if (!entry.identity_only && entry.version && entry.version->modified_ns >= instant) {
            return false;
        }
    }
    return true;
}

// The path a small link file of git's names after `prefix` (relative to `base`).
std::optional<fs::path> linked_path(const fs::path& file, std::string_view prefix,
                                    const fs::path& base) {
    const auto text = platform::read_regular_file(file, kMaxSmallFileBytes);
    const auto named = text ? linked_path_text(*text, prefix) : std::nullopt;
    if (!named) {
        return std::nullopt;
    }
    const fs::path path = platform::path_from_utf8(*named);
    return path.is_absolute() ? path : base / path;
}

// A directory a variable names (relative to `dir`, where git runs): nothing when unset, and an
// error (no answer to be trusted) when set to something git would read otherwise than we do.
std::expected<std::optional<fs::path>, bool> named_by_variable(std::string_view name,
                                                               const fs::path& dir) {
    const auto value = platform::read_env(name);
    if (!value) {
        if (value.error() == platform::EnvError::NotPresent) {
            return std::optional<fs::path>();
        }
        return std::unexpected(false);
    }
    if (value->empty()) {
        return std::unexpected(false);
    }
    const fs::path path = platform::path_from_utf8(*value);
    return std::optional<fs::path>(path.is_absolute() ? path : dir / path);
}

// The git directory, found as git discovers it from `dir` up to the top folder it named, with the
// ".git" entries on the way watched (none may appear, the top's may not change).
std::optional<fs::path> discovered_git_dir(const fs::path& dir, const fs::path& top,
                                           std::vector<Watched>& watched) {
    fs::path at = dir;
    for (int depth = 0; at != top; ++depth) {
        const fs::path parent = at.parent_path();
        if (depth >= kMaxDiscoveryDepth || parent == at) {
            return std::nullopt;  // the top is not above the directory as written: doubt
        }
        watched.push_back(watch(at / ".git", true));
        at = parent;
    }
    const fs::path dot_git = top / ".git";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dot_git, ec);
    if (fs::is_directory(status)) {
        watched.push_back(watch(dot_git, true));
        return dot_git;
    }
    if (fs::is_regular_file(status)) {
        // A linked worktree's ".git" file names its administrative directory.
        watched.push_back(watch(dot_git));
        return linked_path(dot_git, "gitdir:", top);
    }
    return std::nullopt;
}

// Whether HEAD, as the file holds it, says what the facts say: the branch it names, or the
// commit it holds when detached. This confirms the files found are the ones git read. Answers the
// branch's ref file (relative to the common directory) when HEAD names one there.
std::expected<std::optional<std::string>, bool> head_agrees(const fs::path& head,
                                                            const fs::path& common_dir,
                                                            const CommitStamp& stamp) {
    const auto text = platform::read_regular_file(head, kMaxSmallFileBytes);
    if (!text) {
        return std::unexpected(false);
    }
    const std::string_view line = base::trim(*text);
    constexpr std::string_view kSymbolic = "ref:";
    if (!line.starts_with(kSymbolic)) {
        if (line == *stamp.head_sha && *stamp.current_branch == "HEAD") {
            return std::optional<std::string>();
        }
        return std::unexpected(false);
    }
    const std::string_view ref = base::trim(line.substr(kSymbolic.size()));
    // A reftable repository keeps this stand-in in HEAD; its refs live in reftable/.
    if (ref == "refs/heads/.invalid") {
        if (platform::file_version(common_dir / "reftable" / "tables.list")) {
            return std::optional<std::string>();
        }
        return std::unexpected(false);
    }
    constexpr std::string_view kBranches = "refs/heads/";
    if (!ref.starts_with(kBranches) || ref.find("..") != std::string_view::npos ||
        *stamp.current_branch != ref.substr(kBranches.size())) {
        return std::unexpected(false);
    }
    return std::optional<std::string>(std::string(ref));
}

// The files whose state says the facts of `dir` still hold, or nothing when the facts are not to
// be kept: a fact is missing, or git's files cannot be found with certainty.
std::optional<std::vector<Watched>> files_to_watch(const fs::path& dir,
                                                   const LearnedStamp& learned) {
    const StampFacts& facts = learned.facts;
    const CommitStamp& stamp = facts.stamp;
    if (facts.missing_commit != MissingCommit::None || !stamp.head_sha || !stamp.current_branch ||
        !stamp.head_subject || !learned.top) {
        return std::nullopt;
    }
    std::vector<Watched> watched;
    const auto named_git_dir = named_by_variable("GIT_DIR", dir);
    const auto named_common_dir = named_by_variable("GIT_COMMON_DIR", dir);
    if (!named_git_dir || !named_common_dir) {
        return std::nullopt;
    }
    const std::optional<fs::path> git_dir =
        *named_git_dir ? *named_git_dir : discovered_git_dir(dir, *learned.top, watched);
    if (!git_dir) {
        return std::nullopt;
    }
    fs::path common_dir = *git_dir;
    if (*named_common_dir) {
        common_dir = **named_common_dir;
    } else if (auto linked = linked_path(*git_dir / "commondir", "", *git_dir)) {
        common_dir = *linked;
    }
    watched.push_back(watch(*git_dir / "commondir"));
    const fs::path head = *git_dir / "HEAD";
    watched.push_back(watch(head));
    const auto branch_ref = head_agrees(head, common_dir, stamp);
    if (!branch_ref) {
        return std::nullopt;
    }
    if (*branch_ref) {
        watched.push_back(watch(common_dir / platform::path_from_utf8(**branch_ref)));
    }
    for (fs::path file : {*git_dir / "logs" / "HEAD", common_dir / "packed-refs",
                          common_dir / "reftable" / "tables.list",
                          *git_dir / "reftable" / "tables.list", common_dir / "config"}) {
        watched.push_back(watch(std::move(file)));
    }
    return watched;
}

struct Kept {
    fs::path dir;
    std::string environment;
    StampFacts facts;
    std::vector<Watched> watched;
};

// Several threads may stamp at once; the list is short and each look at it brief.
struct KeptFacts {
    std::mutex mutex;
    std::deque<Kept> entries;
};

KeptFacts& kept_facts() {
    static KeptFacts kept;
    return kept;
}

void keep(Kept entry) {
    KeptFacts& kept = kept_facts();
    std::lock_guard lock(kept.mutex);
    std::erase_if(kept.entries, [&](const Kept& old) {
        return old.dir == entry.dir && old.environment == entry.environment;
    });
    kept.entries.push_back(std::move(entry));
    if (kept.entries.size() > kMaxKept) {
        kept.entries.pop_front();
    }
}

void forget(const fs::path& dir, const std::string& environment) {
    KeptFacts& kept = kept_facts();
    std::lock_guard lock(kept.mutex);
    std::erase_if(kept.entries, [&](const Kept& old) {
        return old.dir == dir && old.environment == environment;
    });
}

std::optional<Kept> find_kept(const fs::path& dir, const std::string& environment) {
    KeptFacts& kept = kept_facts();
    std::lock_guard lock(kept.mutex);
    for (const Kept& entry : kept.entries) {
        if (entry.dir == dir && entry.environment == environment) {
            return entry;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<StampFacts> kept_stamp_facts(const fs::path& dir) {
    const std::optional<std::string> environment = environment_key();
    if (!environment) {
        return std::nullopt;
    }
    std::optional<Kept> kept = find_kept(dir, *environment);
    if (!kept) {
        return std::nullopt;
    }
    for (const Watched& entry : kept->watched) {
        if (!unchanged(entry)) {
            forget(dir, *environment);
            return std::nullopt;
        }
    }
    // The machine's name is not a fact of the directory: it is taken afresh.
    kept->facts.stamp.machine = host_name();
    return std::move(kept->facts);
}

StampFacts stamp_facts(const fs::path& dir) {
    if (std::optional<StampFacts> kept = kept_stamp_facts(dir)) {
        return std::move(*kept);
    }
    const std::optional<std::string> environment = environment_key();
    // Files changed from here on, or just before, may have changed after git read them.
    const std::int64_t settled =
        now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(kRacyWindow).count();
    LearnedStamp learned = learn_stamp(dir);
    if (environment) {
        if (auto watched = files_to_watch(dir, learned);
            watched && settled_before(*watched, settled)) {
            keep({dir, *environment, learned.facts, std::move(*watched)});
        }
    }
    return std::move(learned.facts);
}

}  // namespace orv::git
