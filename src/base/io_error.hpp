#pragma once

#include <string>
#include <system_error>

namespace orv::base {

// An I/O failure as the library reports it: the operating system's error code, plus an optional
// description for failures that have no code of their own (a JSON writer's complaint, say).
struct IoError {
    std::error_code code;
    std::string detail;

    // Display text: the description when there is one, else the system's message for the code
    // (error_text).
    std::string message() const;
    // Debug form: Os { code: 2, message: "No such file or directory" } or Other { ... }.
    std::string debug() const;

    bool operator==(const IoError&) const = default;
};

// An error code's description, as IoError::message() gives it: always UTF-8 (on Windows a Win32
// code's text comes from the system as UTF-16, not in the ANSI code page).
std::string error_text(const std::error_code& code);

IoError io_error_from(std::error_code code);
IoError io_error_other(std::string detail);
// The current errno as an IoError.
IoError last_os_error();

}  // namespace orv::base
