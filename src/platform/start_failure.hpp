#pragma once

#include <string_view>

#include <orv/base/io_error.hpp>

// Which step of starting a child failed, turned into words once for both backends: a start that
// fails says what it was doing, not only the system's reason (on Linux the child itself reports
// the step, with its errno, in one write before it exits). Internal to src/platform/.
namespace orv::platform::detail {

// The steps of a start, in the order they are taken; each backend takes those it has.
enum class StartStep : int {
    Streams = 1,        // the pipes and the null device for the child's standard streams
    Search,             // the program looked up on the search path
    Job,                // the job object the child will run in (Windows)
    Launch,             // the new process itself (vfork, CreateProcessW)
    ParentDeathSignal,  // the child asks to end with this process (Linux)
    ParentGone,         // this process ended while the child was being started (Linux)
    Session,            // a session of its own (Linux)
    StandardStreams,    // the streams placed on 0, 1 and 2 (Linux)
    Exec,               // the program run in the new process
    Resume,             // the suspended child let run once it is in its job (Windows)
};

// What the caller gets: the cause's code, so that callers tell the failures apart as before, and
// words that name the program and the step ("cannot start git: finding the program: No
// such file or directory").
base::IoError start_failure(std::string_view program, StartStep step, const base::IoError& cause);

}  // namespace orv::platform::detail
