#pragma once

// What some tests need and one of the systems the suite runs on cannot give them; such a test
// skips there and says why.

#include <string_view>

namespace orv::testing {

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

inline constexpr std::string_view kNoSymlinksOnWindows =
    "symbolic links: mingw-w64's std::filesystem cannot create them on Windows";
inline constexpr std::string_view kNoFifosOnWindows = "Windows has no FIFOs (mkfifo)";
inline constexpr std::string_view kNoDevZeroOnWindows = "Windows has no /dev/zero";

}  // namespace orv::testing
