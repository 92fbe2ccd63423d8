#pragma once

#include <string>
#include <system_error>

// The operating system's words for an error code, as every message of the library shows them.
namespace orv::platform {

// Always UTF-8. On Windows a Win32 code's text comes from the system as UTF-16, not from the C
// library, whose text is in the ANSI code page: on a machine whose language is not English that is
// no UTF-8 at all, shows as mojibake, and a reason stored from it would not be valid text.
std::string error_text(const std::error_code& code);

}  // namespace orv::platform
