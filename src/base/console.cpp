#include <orv/base/console.hpp>

#include <cstdio>

#ifdef _WIN32
#include <windows.h>

#include <string>

#include <orv/base/utf8.hpp>
#endif

namespace orv::base {

#ifdef _WIN32
namespace {

// A console shows UTF-16 text; the bytes of UTF-8 text written to it are read in the console's
// code page and show as mojibake. Nothing when standard error is no console (a pipe, a file),
// or the console refuses the write.
bool write_to_console(std::string_view text) {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
        return false;
    }
    const std::string valid = decode_utf8_lossy(text);
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), wide.data(),
                          size);
    std::fflush(stderr);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written,
                             nullptr) ||
            written == 0) {
            return written != 0 || rest.size() != wide.size();
        }
        rest.remove_prefix(written);
    }
    return true;
}

}  // namespace
#endif

void write_stderr(std::string_view text) {
#ifdef _WIN32
    if (write_to_console(text)) {
        return;
    }
#endif
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace orv::base
