#include "platform/terminal.hpp"

#include <unistd.h>

namespace orv::platform {

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace orv::platform
