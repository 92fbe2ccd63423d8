#include <orv/platform/pager.hpp>

#include <system_error>

namespace orv::platform {

// Windows has no shell to run a pager command line with as git's users set it ("less -FRX"):
// the text is the caller's to write.
std::expected<void, base::IoError> show_in_pager(
    const std::string&, std::string_view, const std::vector<std::pair<std::string, std::string>>&) {
    return std::unexpected(
        base::io_error_from(std::make_error_code(std::errc::function_not_supported)));
}

}  // namespace orv::platform
