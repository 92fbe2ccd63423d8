#pragma once

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include <orv/platform/fs.hpp>

namespace orv::scenario {

// A fresh, empty directory under the system's temporary directory, deleted with everything in it
// when the value goes away (a failure to delete is ignored).
class TempDir {
  public:
    TempDir() {
        namespace fs = std::filesystem;
        std::random_device seed;
        std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
        const fs::path base = fs::temp_directory_path();
        for (int attempt = 0;; ++attempt) {
            std::ostringstream name;
            name << "orv-" << std::hex << random();
            std::error_code ec;
            if (fs::create_directory(base / name.str(), ec)) {
                path_ = base / name.str();
                return;
            }
            if (attempt == 100) {
                throw std::filesystem::filesystem_error("cannot create a temporary directory", base,
                                                        ec);
            }
        }
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // A test may have taken permissions away inside; give them back so the removal works.
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        platform::remove_tree(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace orv::scenario
