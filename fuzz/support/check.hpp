#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken property ends the run the way a sanitizer report does: the input is saved as a crash
// artifact and the fuzzer exits with failure.
namespace orv::fuzz {

inline void require(bool holds, std::string_view property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()),
                     property.data());
        std::abort();
    }
}

}  // namespace orv::fuzz
