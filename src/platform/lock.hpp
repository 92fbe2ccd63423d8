#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include <orv/base/io_error.hpp>

// Advisory file locks between the library's writers: several processes (one per running agent,
// a command line beside them) and several threads of one process. The operating system releases
// a lock when its holder dies, so a crash never leaves one behind; the file itself stays and is
// not the lock.
namespace orv::platform {

// An exclusive lock, held for as long as this object lives.
class FileLock {
  public:
    struct Native;
    explicit FileLock(std::unique_ptr<Native> native);
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

  private:
    std::unique_ptr<Native> native_;
};

// Takes the exclusive lock on `path` (creating the file when it is missing), waiting at most
// `patience` for its holder to let go; a lock taken by another thread of this process excludes
// this one too. Fails with std::errc::timed_out when the patience runs out, or with the error
// that kept the file from being opened.
std::expected<FileLock, base::IoError> lock_file(const std::filesystem::path& path,
                                                 std::chrono::milliseconds patience);

}  // namespace orv::platform
