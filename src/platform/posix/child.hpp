#pragma once

// A started child as the POSIX backend holds it, shared by the files that start it (process.cpp),
// feed and drain it (exchange.cpp) and end it. Internal to src/platform/posix/.

#include <sys/types.h>

#include <expected>
#include <string_view>

#include <orv/base/io_error.hpp>
#include <orv/platform/process.hpp>

namespace orv::platform {

struct Child::Native {
    pid_t pid = -1;
    int input_fd = -1;  // our ends of the child's pipes; -1 when not a pipe or already closed
    int output_fd = -1;
    int error_fd = -1;
    bool exited = false;  // seen exiting by wait_for_exit; still unreaped
    bool reaped = false;
    bool reaper_knows = false;  // the reaper was told of it (maybe: the child tells it itself)

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native();
};

namespace posix {

// Feeds `input` to the child and drains both outputs into `finished` until they are closed or the
// child's descendants have had their grace (exchange.hpp). The input is closed once written, or
// dropped when the child stops reading; no SIGPIPE reaches this process.
std::expected<void, base::IoError> exchange(Child::Native& native, std::string_view input,
                                            Finished& finished);

}  // namespace posix

}  // namespace orv::platform
