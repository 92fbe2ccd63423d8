#pragma once

// Where this build put what the benchmarks start or load. The build writes their places into a
// source file of its own (bench/CMakeLists.txt) rather than into the benchmarks' compile flags,
// so that the benchmarks compile alike in every clone and a shared compiler cache hits.

#include <string>

namespace orv::bench {

// The orv program; "" where this build made none.
std::string cli_program();
// The C interface's shared library, the Python that runs the package over it (with pytest; ""
// where the build found none), the package's directory and the benchmark's commit loop in Python.
std::string c_library();
std::string python_program();
std::string python_package_dir();
std::string python_commit_loop();

}  // namespace orv::bench
