#include <orv/tracked/salvage.hpp>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <orv/base/io_error.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/layout.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/error_text.hpp>
#include <orv/platform/fs.hpp>

namespace orv::tracked {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kMoveAsidePatience{2000};

std::unexpected<TrackedError> failed(std::string text) {
    return std::unexpected(TrackedError{WorktreeFailed{std::move(text)}});
}

// "/a/b/" names the same directory as "/a/b"; without this its final name would be empty.
fs::path without_trailing_separator(const fs::path& path) {
    if (!path.has_filename() && path.has_relative_path()) {
        return path.parent_path();
    }
    return path;
}

// The final name as text, unless it is missing, not valid UTF-8, or a "." or ".." that cannot
// be renamed.
std::optional<std::string> usable_name(const fs::path& dir) {
    auto name = platform::path_to_utf8(dir.filename());
    if (!name || name->empty() || *name == "." || *name == "..") {
        return std::nullopt;
    }
    return name;
}

// The names are read in full before anything moves, so the listing never sees a directory that
// changes under it.
std::expected<std::vector<fs::path>, std::error_code> list_names(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    std::vector<fs::path> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename());
    }
    // A listing that breaks off half-way leaves the rest in the set-aside directory, where the
    // final removal (which only takes an empty directory) keeps them.
    return names;
}

// Moves every entry back. One that cannot go back (a directory colliding with one the checkout
// made, say) stays in the set-aside directory.
unsigned restore_entries(const std::vector<fs::path>& names, const fs::path& aside,
                         const fs::path& worktree) {
    unsigned restored = 0;
    for (const fs::path& name : names) {
        const fs::path source = aside / name;
        const fs::path target = worktree / name;
        std::error_code ec;
        fs::rename(source, target, ec);
        if (ec) {
            platform::write_stderr("tracked: salvage failed to restore " +
                                   platform::path_to_utf8_lossy(source) + " -> " +
                                   platform::path_to_utf8_lossy(target) + ": " +
                                   platform::error_text(ec) + " (continuing)\n");
            continue;
        }
        ++restored;
    }
    return restored;
}

bool is_set_aside_name(std::string_view entry, std::string_view name) {
    return owlery::salvage_owner(entry) == name;
}

// Stands beside the worktree's directory for as long as a salvage of it runs, so that the next
// ensure learns of a salvage a crash cut off by looking at one name instead of listing every
// agent's directory.
fs::path salvage_marker(const fs::path& dir, std::string_view name) {
    return dir.parent_path() / platform::path_from_utf8(owlery::salvage_mark_name(name));
}

}  // namespace

unsigned finish_interrupted_salvage(const WorktreeNames& names) {
    const fs::path dir = without_trailing_separator(names.dir);
    const auto name = usable_name(dir);
    if (!name || !platform::entry_exists(salvage_marker(dir, *name))) {
        return 0;
    }
    std::error_code ec;
    fs::directory_iterator it(dir.parent_path(), ec);
    std::vector<fs::path> asides;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto entry_name = platform::path_to_utf8(it->path().filename());
        std::error_code type_ec;
        if (entry_name && is_set_aside_name(*entry_name, *name) &&
            fs::is_directory(it->symlink_status(type_ec))) {
            asides.push_back(it->path());
        }
    }
    unsigned restored = 0;
    for (const fs::path& aside : asides) {
        auto listed = list_names(aside);
        if (!listed) {
            continue;
        }
        for (const fs::path& entry : *listed) {
            // Only into free places: what the worktree holds now is never replaced.
            if (platform::entry_exists(dir / entry)) {
                continue;
            }
            std::error_code moved;
            fs::rename(aside / entry, dir / entry, moved);
            if (!moved) {
                ++restored;
            }
        }
        std::error_code not_empty;
        fs::remove(aside, not_empty);
    }
    // Entries that collided stay in their set-aside directory, in plain sight; the salvage is over.
    std::error_code ignored;
    fs::remove(salvage_marker(dir, *name), ignored);
    if (restored > 0) {
        platform::write_stderr("tracked: finished an interrupted salvage of " +
                               platform::path_to_utf8_lossy(dir) + "/ (restored " +
                               std::to_string(restored) + " entries)\n");
    }
    return restored;
}

// Paths in these texts are shown as the platform writes them, not in git's form.
std::expected<void, TrackedError> salvage_worktree(const WorktreeNames& names,
                                                   const std::function<bool()>& add_at_freed_path) {
    const fs::path dir = without_trailing_separator(names.dir);
    if (dir.empty() || !dir.has_relative_path()) {
        return failed("salvage: worktree path has no parent");
    }
    const auto name = usable_name(dir);
    if (!name) {
        return failed("salvage: worktree path has no usable file_name");
    }
    // A link's target is somebody's directory elsewhere: its entries are never moved out.
    std::error_code link_check;
    if (fs::is_symlink(fs::symlink_status(dir, link_check))) {
        return failed("salvage: " + platform::path_to_utf8_lossy(dir) +
                      " is a symbolic link; nothing moved");
    }
    const std::string stamp = git::format_compact_utc(std::chrono::system_clock::now());
    const fs::path aside =
        dir.parent_path() / platform::path_from_utf8(owlery::salvage_name(*name, stamp));

    const fs::path marker = salvage_marker(dir, *name);
    (void)platform::write_file(marker, platform::path_to_utf8_lossy(aside));
    const auto salvage_over = [&] {
        std::error_code ignored;
        fs::remove(marker, ignored);
    };
    // On Windows a directory cannot be renamed while a program has a file, or its current
    // directory, inside it (an editor, a shell, git's fsmonitor daemon): such a hold is often
    // short, and then the person is told what to close.
    if (auto moved = platform::rename_patiently(dir, aside, kMoveAsidePatience); !moved) {
        salvage_over();
        std::string text = "salvage: rename " + platform::path_to_utf8_lossy(dir) + " -> " +
                           platform::path_to_utf8_lossy(aside) +
                           " failed: " + moved.error().message();
        if (platform::held_elsewhere(moved.error())) {
            const std::string hint = "close what has a file or a shell open in " +
                                     platform::path_to_utf8_lossy(dir) +
                                     " (an editor, a terminal, git's fsmonitor daemon), then "
                                     "try again";
            platform::write_stderr("WARNING: could not move " + platform::path_to_utf8_lossy(dir) +
                                   " aside to salvage it: " + hint + "\n");
            text += "; " + hint;
        }
        return failed(text);
    }

    if (!add_at_freed_path()) {
        (void)platform::rename_patiently(aside, dir, kMoveAsidePatience);
        salvage_over();
        return failed("salvage: worktree add retry against empty target failed (rolled back from " +
                      platform::path_to_utf8_lossy(aside) + ")");
    }

    auto listed = list_names(aside);
    if (!listed) {
        salvage_over();
        return failed("salvage: read_dir " + platform::path_to_utf8_lossy(aside) +
                      " failed after worktree add: " + listed.error().message());
    }
    const unsigned restored = restore_entries(*listed, aside, dir);
    salvage_over();

    // Only an empty directory is removed: whatever could not be restored stays in it.
    std::error_code not_empty;
    fs::remove(aside, not_empty);

    platform::write_stderr("tracked: salvaged pre-populated " + platform::path_to_utf8_lossy(dir) +
                           "/ (moved aside, materialized worktree, restored " +
                           std::to_string(restored) + " entries)\n");
    return {};
}

}  // namespace orv::tracked
