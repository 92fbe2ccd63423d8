/*
 * Estimates how many times over the processors open to this process are in demand, never less than
 * 1.
 */
#include <orv/platform/contention.hpp>

#include <sched.h>

#include <algorithm>
#include <cstdio>

namespace orv::platform {

double cpu_contention() {
    double average = 0;
    long runnable = 0;
    long total = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "re")) {
        double five = 0;
        double fifteen = 0;
        if (std::fscanf(file, "%lf %lf %lf %ld/%ld", &average, &five, &fifteen, &runnable, &total) <
            1) {
            average = 0;
        }
        std::fclose(file);
    }
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // Counts the processors this process may run on, not all the machine has.
    const int processors =
        ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    // This process counts among the runnable while it reads the file.
    const double busy = std::max(average, static_cast<double>(runnable - 1));
    // With 4 processors, an average of 2.5 and 13 runnable, busy is 12 and the result 3.
    return std::max(1.0, busy / std::max(1, processors));
}

}  // namespace orv::platform
