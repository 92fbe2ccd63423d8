#pragma once

// Files and trees as the tests write, read and compare them.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/temp_dir.hpp"

namespace orv::testing {

namespace fs = std::filesystem;

using scenario::TempDir;

// Removes a file or a tree that may hold git's read-only object files, which Windows removes only
// once they are writable again.
inline void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(path);
}

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every entry under `dir` with its bytes (a link as its target, a directory as ""), to tell a
// tree "untouched" byte for byte.
inline std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(dir).generic_string();
        if (it->is_symlink()) {
            entries[relative] = "link:" + fs::read_symlink(it->path()).generic_string();
        } else if (it->is_regular_file()) {
            entries[relative] = read_text(it->path());
        } else {
            entries[relative + "/"] = "";
        }
    }
    return entries;
}

// Writes an executable shell script: for the programs git itself runs (hooks, a signing program,
// an ssh stand-in), which git runs through a shell on every platform.
inline void write_script(const fs::path& path, std::string_view body) {
    write_text(path, std::string("#!/bin/sh\n") + std::string(body));
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace orv::testing
