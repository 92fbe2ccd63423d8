#pragma once

#include <string>
#include <system_error>

namespace orv::base {

// An I/O failure as the library reports it: the operating system's error code, plus an optional
// description for failures that have no code of their own (a JSON writer's complaint, say) or
// that say more than the code does (a start that names the step that failed).
struct IoError {
    std::error_code code;
    std::string detail;

    // Display text: the description when there is one, else the system's words for the code
    // (platform/error_text.hpp).
    std::string message() const;
    // Debug form: Os { code: 2, message: "No such file or directory" } or Other { ... }.
    std::string debug() const;

    bool operator==(const IoError&) const = default;
};

IoError io_error_from(std::error_code code);
IoError io_error_other(std::string detail);
// The current errno as an IoError.
IoError last_os_error();

}  // namespace orv::base
