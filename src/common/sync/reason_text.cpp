#include <orv/sync/reason_text.hpp>

#include <orv/git/refusal.hpp>

namespace orv::sync {

std::optional<std::string_view> last_error_line(std::string_view reason) {
    constexpr std::string_view kNonZero = "nonzero: ";
    if (reason.starts_with(kNonZero)) {
        reason.remove_prefix(kNonZero.size());
    }
    return git::verdict_line(reason);
}

}  // namespace orv::sync
