#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::base {

// The one exception of the library: raised only where the home or one of its fixed directories
// cannot be made, or a thread cannot be started. Nothing in the library catches it; the test
// harness reports it as a failed test.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws FatalError with "<message>: <reason>".
[[noreturn]] void raise_fatal(std::string_view message, std::string_view reason);

}  // namespace orv::base
