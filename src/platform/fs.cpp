/*
 * Answers whether a path names something, follows a chain of symbolic links by hand, and names and
 * clears the temporary files of a write-then-rename. Naming and clearing are two halves of one
 * scheme: temporary_sibling puts the writing process's identity into the file name, and
 * remove_leftover_temporaries parses it back out and asks whether that process still runs. The
 * name's format is all that the two share, so a change to one must be matched in the other.
 */
#include <orv/platform/fs.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/platform/identity.hpp>
#include <orv/platform/resolve_links.hpp>

// The file helpers that std::filesystem already makes the same on every operating system.
namespace orv::platform {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool is_unusable_file(const base::IoError& error) {
    return error.code == std::errc::invalid_argument || error.code == std::errc::file_too_large;
}

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

// The whole text must be digits that fit 64 bits: "12x", "-1" and "" all give nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Whether the writer a temporary file's name tail ("<id>-<start>-<unique>", or "<id>-<unique>"
// in the earlier form) names is gone. Anything else is no name of ours and is never touched.
bool writer_is_gone(std::string_view tail) {
    const std::vector<std::string_view> fields = base::split(tail, '-');
    if (fields.size() < 2 || fields.size() > 3) {
        return false;
    }
    for (std::string_view field : fields) {
        if (!decimal(field)) {
            return false;
        }
    }
    const auto pid = static_cast<std::int64_t>(*decimal(fields[0]));
    const std::optional<std::string> running = running_process_identity(pid);
    // Without a start time in the name, any running process of that id counts as the writer, so
    // the file is kept.
    if (fields.size() == 2) {
        return !running;
    }
    // The tail "812-5577-3" is compared as "812:5577". No process 812 (an empty optional equals no
    // string) and a later process 812 with another start time both count as gone.
    return running != std::string(fields[0]) + ":" + std::string(fields[1]);
}

}  // namespace

namespace detail {

std::expected<fs::path, base::IoError> resolve_links(fs::path target) {
    // The bound ends a cycle of links with an error instead of looping for ever; a chain of 39
    // links still resolves.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(target, ec);
        if (!fs::is_symlink(status)) {
            // Only what a link led to must be a regular file. A missing end is returned as it is,
            // so a dangling link yields the path it names.
            if (hops > 0 && fs::exists(status) && !fs::is_regular_file(status)) {
                return std::unexpected(
                    base::io_error_from(std::make_error_code(std::errc::invalid_argument)));
            }
            return target;
        }
        fs::path next = fs::read_symlink(target, ec);
        if (ec) {
            return std::unexpected(base::io_error_from(ec));
        }
        // A relative link counts from the directory that holds it: "a/b" pointing to "c" becomes
        // "a/c".
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return std::unexpected(
        base::io_error_from(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

}  // namespace detail

fs::path temporary_sibling(const fs::path& target, std::uint64_t unique) {
    std::string writer = own_process_identity();
    std::replace(writer.begin(), writer.end(), ':', '-');  // no ':' in a Windows file name
    fs::path name = target;
    // Appending with += extends the last component, so the file stays in the target's directory,
    // where a rename need not cross file systems.
    name += path_from_utf8(std::string(kTemporaryMark) + writer + "-" + std::to_string(unique));
    return name;
}

void remove_leftover_temporaries(const fs::path& target) {
    const std::optional<std::string> target_name = path_to_utf8(target.filename());
    if (!target_name || target_name->empty()) {
        return;
    }
    const std::string prefix = *target_name + std::string(kTemporaryMark);
    fs::path directory = target.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    std::error_code ec;
    // A directory that cannot be opened or read further ends the loop quietly, as clearing is best
    // effort.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<std::string> name = path_to_utf8(it->path().filename());
        if (!name || !name->starts_with(prefix) ||
            !writer_is_gone(std::string_view(*name).substr(prefix.size()))) {
            continue;
        }
        std::error_code ignored;
        // The entry's own status is taken, so a link or directory whose name happens to match is
        // left alone.
        if (fs::is_regular_file(it->symlink_status(ignored))) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace orv::platform
