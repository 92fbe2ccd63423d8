#include <orv/platform/error_text.hpp>

namespace orv::platform {

// glibc's strerror text, which is what a person on Linux knows.
std::string error_text(const std::error_code& code) {
    return code.message();
}

}  // namespace orv::platform
