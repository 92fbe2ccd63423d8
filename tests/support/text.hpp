#pragma once

// What a program wrote, as the cases look into it.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::testing {

inline bool holds(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The lines of `text`, without their line ends; a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace orv::testing
