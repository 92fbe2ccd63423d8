#pragma once

// A second account on the machine, for the tests of a home two users touch: root's run in a
// user's home, a remote another account owns. The tests run as root here; the other account is
// "nobody" (uid and gid 65534), which every Linux system has and which owns no file of anyone's,
// so nothing of a real user is touched and no account is made. Root makes the files, then the
// owner's process goes on as nobody (setpriv). On Windows, and when not root, such tests skip.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv::testing {

inline constexpr unsigned kOtherUid = 65534;
inline constexpr unsigned kOtherGid = 65534;
inline constexpr std::string_view kNeedsRoot =
    "needs root, to act as a second account (a user id of its own)";

inline bool running_as_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

// Gives `path` and everything below it (links themselves, not what they name) to `uid`.
inline void give_tree_to(const std::filesystem::path& path, unsigned uid,
                         unsigned gid = kOtherGid) {
#ifndef _WIN32
    namespace fs = std::filesystem;
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        ASSERT_EQ(::lchown(it->path().c_str(), uid, gid), 0) << it->path();
    }
#else
    (void)path;
    (void)uid;
    (void)gid;
#endif
}

struct FileOwner {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;  // the permission bits
    bool operator==(const FileOwner&) const = default;
};

inline FileOwner owner_of(const std::filesystem::path& path) {
#ifndef _WIN32
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << "cannot look at " << path;
        return {};
    }
    return {info.st_uid, info.st_gid, static_cast<unsigned>(info.st_mode & 07777)};
#else
    (void)path;
    return {};
#endif
}

inline void PrintTo(const FileOwner& owner, std::ostream* out) {
    *out << "uid " << owner.uid << ", gid " << owner.gid << ", mode 0" << std::oct << owner.mode
         << std::dec;
}

}  // namespace orv::testing
