#include <stdlib.h>

#include <vector>

#include <orv/platform/env.hpp>
#include <orv/platform/windows/win.hpp>

// Windows keeps two copies of the environment: the process's own block (GetEnvironmentVariableW,
// SetEnvironmentVariableW), which children inherit, and the C runtime's copy (getenv, _wputenv_s),
// which other code in the process may read. The C runtime passes its changes on to the process
// block, but not the other way round, so every change is made in both, the C runtime's first.
// Reads come from the process block: it is what a child gets, and unlike the C runtime (where
// setting the empty text removes a variable, from both copies) it can hold an empty value.
namespace orv::platform {

using windows::narrow;
using windows::widen;

std::string describe(EnvError error) {
    return error == EnvError::NotPresent ? "environment variable not found"
                                         : "environment variable was not valid unicode";
}

std::expected<std::string, EnvError> read_env(std::string_view name) {
    const std::wstring wide_name = widen(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::unexpected(EnvError::NotPresent);
            }
            return std::string();  // set, and empty
        }
        if (length < buffer.size()) {
            auto text = narrow(std::wstring_view(buffer.data(), length));
            if (!text) {
                return std::unexpected(EnvError::NotUnicode);
            }
            return std::move(*text);
        }
        buffer.resize(length);  // too small: `length` is the size needed, terminator included
    }
}

namespace {

// As setenv and unsetenv: a name must be non-empty and hold no '='.
bool valid_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos;
}

}  // namespace

std::expected<void, base::IoError> set_env(std::string_view name, std::string_view value) {
    if (!valid_name(name)) {
        return std::unexpected(
            base::io_error_from(std::make_error_code(std::errc::invalid_argument)));
    }
    const std::wstring wide_name = widen(name);
    const std::wstring wide_value = widen(value);
    // An empty value removes the variable there; the process block gets it back, empty, below.
    if (::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) {
        return std::unexpected(base::last_os_error());
    }
    if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) {
        return std::unexpected(windows::last_win32_error());
    }
    return {};
}

std::expected<void, base::IoError> remove_env(std::string_view name) {
    if (!valid_name(name)) {
        return std::unexpected(
            base::io_error_from(std::make_error_code(std::errc::invalid_argument)));
    }
    const std::wstring wide_name = widen(name);
    if (::_wputenv_s(wide_name.c_str(), L"") != 0) {
        return std::unexpected(base::last_os_error());
    }
    if (!::SetEnvironmentVariableW(wide_name.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        return std::unexpected(windows::last_win32_error());
    }
    return {};
}

std::optional<std::string> system_host_name() {
    return std::nullopt;
}

DataDirRule data_dir_rule() {
    return DataDirRule::WindowsLocalAppData;
}

}  // namespace orv::platform
