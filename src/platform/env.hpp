#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <orv/base/io_error.hpp>

// The process environment, read as UTF-8 text. A value that is set but is not valid text is told
// apart from an unset one, because several rules treat the two differently.
namespace orv::platform {

enum class EnvError { NotPresent, NotUnicode };

// "environment variable not found" / "environment variable was not valid unicode".
std::string describe(EnvError error);

std::expected<std::string, EnvError> read_env(std::string_view name);
std::expected<void, base::IoError> set_env(std::string_view name, std::string_view value);
std::expected<void, base::IoError> remove_env(std::string_view name);

// The machine's name as the operating system keeps it, where it can be had without starting a
// program: on Linux gethostname(), which is what the `hostname` program prints. Nothing on
// Windows, where the machine's name comes from COMPUTERNAME or that program.
std::optional<std::string> system_host_name();

// Which convention names a user's data directory on this operating system; the home's default
// follows it. The rules themselves are pure functions of the environment, tested everywhere.
enum class DataDirRule { XdgBaseDirectories, WindowsLocalAppData };
DataDirRule data_dir_rule();

// How pure functions of the environment receive it; read_env is the real one.
using EnvLookup = std::function<std::expected<std::string, EnvError>(std::string_view)>;

}  // namespace orv::platform
