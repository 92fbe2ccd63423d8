#pragma once

// How busy the processors this process may run on are, for the limits of work whose time grows
// with it.
namespace orv::platform {

// Runnable processes per processor this process may use (its affinity), at least 1: on Linux the
// larger of the one-minute load average and the count of processes runnable right now (both from
// /proc/loadavg; the average lags a sudden load by a minute, the count alone jumps about), over
// the processors of this process's affinity. 1 where the system does not tell (Windows).
double cpu_contention();

}  // namespace orv::platform
