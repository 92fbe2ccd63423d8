/*
 * Tests a text in two stages, its characters and then the reserved names, and wraps an accepted
 * one in the checked type.
 */
#include <orv/tracked/agent_id.hpp>

#include <algorithm>

#include <orv/base/utf8.hpp>

namespace orv::tracked {

bool is_valid_id(std::string_view id) {
    // all_of is true of an empty range, so emptiness needs its own test.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

std::optional<InvalidId> id_refusal(std::string_view id) {
    if (!is_valid_id(id)) {
        return InvalidId{std::string(id)};
    }
    const std::string lower = base::ascii_lower(id);
    // The length test runs first, so lower[3] exists: "COM7" is refused, "com0" and "com10" pass.
    const bool numbered_device = lower.size() == 4 &&
                                 (lower.starts_with("com") || lower.starts_with("lpt")) &&
                                 lower[3] >= '1' && lower[3] <= '9';
    if (lower == "con" || lower == "nul" || lower == "aux" || lower == "prn" || numbered_device) {
        return InvalidId{std::string(id), "a name Windows keeps for a device"};
    }
    return std::nullopt;
}

std::expected<AgentId, InvalidId> agent_id(std::string_view id) {
    if (auto refused = id_refusal(id)) {
        return std::unexpected(std::move(*refused));
    }
    // Keeps the caller's spelling, since lowercasing served only the comparison: "Bob" and "bob"
    // stay different ids.
    return AgentId(std::string(id));
}

}  // namespace orv::tracked
