#pragma once

#include <string_view>

namespace orv::base {

// Writes a whole warning or progress line to standard error in one call, so that it cannot
// interleave with what another thread writes. The library writes nothing to standard output.
void write_stderr(std::string_view text);

}  // namespace orv::base
