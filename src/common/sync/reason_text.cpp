/*
 * Walks a failure reason line by line without copying; the result is a view into the caller's
 * text, which must outlive it.
 */
#include "common/sync/reason_text.hpp"

namespace orv::sync {

std::optional<std::string_view> last_error_line(std::string_view reason) {
    constexpr std::string_view kNonZero = "nonzero: ";
    if (reason.starts_with(kNonZero)) {
        reason.remove_prefix(kNonZero.size());
    }
    std::optional<std::string_view> found;
    while (!reason.empty()) {
        const std::size_t end = reason.find('\n');
        std::string_view line = reason.substr(0, end);
        // ssh ends its lines with "\r\n".
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("fatal:") || line.starts_with("error:")) {
            found = line;
        }
        // On a last line without a newline, `end + 1` would wrap to 0, remove nothing and loop
        // forever.
        reason.remove_prefix(end == std::string_view::npos ? reason.size() : end + 1);
    }
    return found;
}

}  // namespace orv::sync
