/*
 * Builds IoError values from a code, a description or errno and turns them into text, where a
 * non-empty detail takes precedence over the code.
 */
#include <orv/base/io_error.hpp>

#include <cerrno>

#include <orv/base/utf8.hpp>
#include <orv/platform/error_text.hpp>

namespace orv::base {

std::string IoError::message() const {
    return detail.empty() ? platform::error_text(code) : detail;
}

std::string IoError::debug() const {
    if (!detail.empty()) {
        return "Other { message: " + debug_quote(detail) + " }";
    }
    return "Os { code: " + std::to_string(code.value()) +
           ", message: " + debug_quote(platform::error_text(code)) + " }";
}

IoError io_error_from(std::error_code code) {
    return IoError{code, {}};
}

// The generic code matters to comparison, but a non-empty detail keeps it out of both texts.
IoError io_error_other(std::string detail) {
    return IoError{std::make_error_code(std::errc::io_error), std::move(detail)};
}

// Call this straight after the failure: a later library call may overwrite errno.
IoError last_os_error() {
    return IoError{std::error_code(errno, std::generic_category()), {}};
}

}  // namespace orv::base
