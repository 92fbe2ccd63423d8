#pragma once

// The job object a child runs in: Windows' form of the process group, which holds the child and
// everything it starts, and ends them all. Internal to src/platform/windows/.

#include <expected>

#include <orv/base/io_error.hpp>
#include <orv/platform/windows/win.hpp>

namespace orv::platform::windows {

// A job whose processes all end when its last handle closes: if this process dies, by a crash or
// a kill, its children do not run on past their limits with nobody to end them.
std::expected<OwnedHandle, base::IoError> make_job();

// Ends every process of the child's job and waits until none is left (for at most 2 s), so that
// whoever looks at the files they held next (the lock checks after a time-out) finds them let
// go. A child the system would not put in a job (`job` null) is ended alone.
void end_child_and_job(HANDLE process, HANDLE job);

// Lets the job's processes run on once its last handle closes: a child that exited leaves what
// it started running (a daemon it started is not ours to end).
void keep_job_running_after_close(HANDLE job);

}  // namespace orv::platform::windows
