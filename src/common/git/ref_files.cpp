#include <orv/git/ref_files.hpp>

#include <algorithm>
#include <string_view>
#include <system_error>

#include <orv/base/utf8.hpp>
#include <orv/git/link_file.hpp>
#include <orv/platform/fs.hpp>

namespace orv::git {

namespace fs = std::filesystem;

namespace {

// A ref file holds one id and a line break; HEAD at most a ref's name.
constexpr std::size_t kMaxRefFileBytes = 4096;

// An object id as git writes it: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> small_file_line(const fs::path& file) {
    const auto text = platform::read_regular_file(file, kMaxRefFileBytes);
    if (!text || !text->ends_with('\n')) {
        return std::nullopt;  // git ends each of these files with a line break
    }
    return std::string(base::trim(*text));
}

// A ref's name as HEAD may name it: "refs/" and then parts that lead nowhere else.
bool is_plain_ref_name(std::string_view name) {
    return name.starts_with("refs/") && name.find("..") == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && !name.ends_with('/') &&
           !name.ends_with(".lock");
}

}  // namespace

std::optional<std::string> head_commit_in_files(const fs::path& worktree) {
    const std::optional<fs::path> admin = git_dir_of(worktree);
    if (!admin) {
        return std::nullopt;
    }
    const std::optional<std::string> head = small_file_line(*admin / "HEAD");
    if (!head) {
        return std::nullopt;
    }
    if (is_object_id(*head)) {
        return head;  // detached
    }
    constexpr std::string_view kSymbolic = "ref: ";
    if (!head->starts_with(kSymbolic)) {
        return std::nullopt;
    }
    const std::string_view ref = std::string_view(*head).substr(kSymbolic.size());
    if (!is_plain_ref_name(ref)) {
        return std::nullopt;
    }
    // A linked worktree's "commondir" names the repository's own directory, relative to it.
    const fs::path common = read_linked_path(*admin / "commondir", "", *admin).value_or(*admin);
    std::optional<std::string> id = small_file_line(common / platform::path_from_utf8(ref));
    if (!id || !is_object_id(*id)) {
        return std::nullopt;
    }
    return id;
}

std::size_t loose_refs_up_to(std::span<const fs::path> ref_dirs, std::size_t enough) {
    std::size_t count = 0;
    for (const fs::path& dir : ref_dirs) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec);
             !ec && it != fs::directory_iterator() && count < enough; it.increment(ec)) {
            // The entry's type as the listing gave it: no look at the file itself.
            std::error_code type;
            if (!it->is_directory(type) && it->path().extension() != ".lock") {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace orv::git
