#include <orv/platform/contention.hpp>

namespace orv::platform {

// Windows keeps no load average; the processor queue length would take a performance counter
// query on every commit.
double cpu_contention() {
    return 1.0;
}

}  // namespace orv::platform
