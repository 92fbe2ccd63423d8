#include "base/console.hpp"

#include <cstdio>

namespace orv::base {

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace orv::base
