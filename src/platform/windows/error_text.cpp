#include <orv/platform/error_text.hpp>

#include <orv/base/utf8.hpp>
#include <orv/platform/windows/win.hpp>

namespace orv::platform {

namespace {

// A Win32 code in the system's own words. libstdc++ asks FormatMessageA, whose text is in the
// ANSI code page.
std::string win32_message(int code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string utf8;
    if (length > 0 && text != nullptr) {
        utf8 = windows::narrow_lossy(std::wstring_view(text, length));
    }
    if (text != nullptr) {
        ::LocalFree(text);
    }
    // The system's texts end with a line break.
    const std::string message(base::trim(utf8));
    return message.empty() ? "Win32 error " + std::to_string(code) : message;
}

}  // namespace

std::string error_text(const std::error_code& code) {
    if (code.category() == std::system_category()) {
        return win32_message(code.value());
    }
    return code.message();
}

}  // namespace orv::platform
