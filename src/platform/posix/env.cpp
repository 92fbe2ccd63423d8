/*
 * Reads and changes the process environment, and supplies the host name and the data directory
 * rule for this platform. Names and values arrive as string_view and are copied into a std::string
 * first, because the C calls need terminated text.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <orv/base/utf8.hpp>
#include <orv/platform/env.hpp>

namespace orv::platform {

std::string describe(EnvError error) {
    return error == EnvError::NotPresent ? "environment variable not found"
                                         : "environment variable was not valid unicode";
}

std::expected<std::string, EnvError> read_env(std::string_view name) {
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::unexpected(EnvError::NotPresent);
    }
    // Copied at once, since a later setenv or unsetenv may invalidate what getenv returned. A
    // variable set to nothing gives an empty string, not NotPresent.
    std::string text(value);
    if (!base::is_valid_utf8(text)) {
        return std::unexpected(EnvError::NotUnicode);
    }
    return text;
}

std::expected<void, base::IoError> set_env(std::string_view name, std::string_view value) {
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        return std::unexpected(base::last_os_error());
    }
    return {};
}

std::expected<void, base::IoError> remove_env(std::string_view name) {
    if (::unsetenv(std::string(name).c_str()) != 0) {
        return std::unexpected(base::last_os_error());
    }
    return {};
}

std::optional<std::string> system_host_name() {
    // Zero-filled, and the last byte is kept back from gethostname, so the text is terminated even
    // if the call fills its whole space.
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(name.data());
}

DataDirRule data_dir_rule() {
    return DataDirRule::XdgBaseDirectories;
}

}  // namespace orv::platform
