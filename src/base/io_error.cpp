#include <orv/base/io_error.hpp>

#include <algorithm>
#include <cerrno>

#include <orv/base/utf8.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orv::base {

namespace {

#ifdef _WIN32
// A Win32 code in the system's own words, as UTF-8. libstdc++ asks FormatMessageA, whose text is
// in the ANSI code page: on a machine whose language is not English it is no UTF-8 at all, shows
// as mojibake, and a reason stored from it would not be valid text.
std::string win32_message(int code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string utf8;
    if (length > 0 && text != nullptr) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr,
                                               0, nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(std::max(size, 0)));
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size,
                              nullptr, nullptr);
    }
    if (text != nullptr) {
        ::LocalFree(text);
    }
    // The system's texts end with a line break.
    const std::string message(trim(decode_utf8_lossy(utf8)));
    return message.empty() ? "Win32 error " + std::to_string(code) : message;
}
#endif

std::string describe(const std::error_code& code) {
#ifdef _WIN32
    if (code.category() == std::system_category()) {
        return win32_message(code.value());
    }
#endif
    return code.message();
}

}  // namespace

std::string IoError::message() const {
    return detail.empty() ? describe(code) : detail;
}

std::string IoError::debug() const {
    if (!detail.empty()) {
        return "Other { message: " + debug_quote(detail) + " }";
    }
    return "Os { code: " + std::to_string(code.value()) +
           ", message: " + debug_quote(describe(code)) + " }";
}

std::string error_text(const std::error_code& code) {
    return describe(code);
}

IoError io_error_from(std::error_code code) {
    return IoError{code, {}};
}

IoError io_error_other(std::string detail) {
    return IoError{std::make_error_code(std::errc::io_error), std::move(detail)};
}

IoError last_os_error() {
    return IoError{std::error_code(errno, std::generic_category()), {}};
}

}  // namespace orv::base
