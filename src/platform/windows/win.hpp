#pragma once

// What the Windows backend's files share: UTF-8 <-> UTF-16 conversion (every text that crosses
// the boundary to Windows goes through these), an owned HANDLE, and the error value of a failed
// Win32 call. Internal to src/platform/windows/.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <orv/base/io_error.hpp>

namespace orv::platform::windows {

// UTF-8 to UTF-16; an invalid UTF-8 sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate (not valid Unicode).
std::optional<std::string> narrow(std::wstring_view utf16);
// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view utf16);

// The path as the Win32 file functions should get it. An absolute path long enough to meet the
// old MAX_PATH limit (260 characters, 248 for a directory made) takes the "\\?\" form
// ("\\?\UNC\" for a share), which has no such limit on any Windows 10 and needs no machine
// setting: its separators become backslashes and its "." and ".." steps are resolved first, as
// Windows would have done, since the system takes that form literally. Anything else (shorter, or
// relative, or in that form already) is returned as it is.
std::wstring extended_path(const std::filesystem::path& path);

// Whether two names are the same name to Windows: ordinal, without regard to case.
inline bool same_name_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A Win32 error code as the library's error value (errno does not see Win32 failures); its
// message() is the system's text in UTF-8 (see base::IoError).
inline base::IoError win32_error(DWORD code) {
    return base::io_error_from(std::error_code(static_cast<int>(code), std::system_category()));
}
inline base::IoError last_win32_error() {
    return win32_error(::GetLastError());
}

// Owns one kernel handle; closes it at the end of its life unless it was taken first. Both
// "no handle" values of the API (null and INVALID_HANDLE_VALUE) count as empty.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.take()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        reset();
        handle_ = other.take();
        return *this;
    }
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return handle_; }
    bool is_open() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE take() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (is_open()) {
            ::CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace orv::platform::windows
