#include <orv/mcp/protocol.hpp>

#include <algorithm>
#include <array>

namespace orv::mcp {
namespace {

constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                       "2024-11-05"};

// Where each feature came in, and, for batches, where it went again.
constexpr std::string_view kAnnotationsSince = "2025-03-26";
constexpr std::string_view kTitlesSince = "2025-06-18";
constexpr std::string_view kStructuredSince = "2025-06-18";
constexpr std::string_view kBatchesOnlyIn = "2025-03-26";

}  // namespace

std::span<const std::string_view> supported_versions() {
    return kVersions;
}

std::string_view negotiated_version(std::string_view requested) {
    // One of the server's own texts, which outlive the request's.
    const auto found = std::find(kVersions.begin(), kVersions.end(), requested);
    return found != kVersions.end() ? *found : kVersions.front();
}

Features features_of(std::string_view version) {
    return Features{.tool_annotations = version >= kAnnotationsSince,
                    .tool_titles = version >= kTitlesSince,
                    .structured_content = version >= kStructuredSince,
                    .batches = version == kBatchesOnlyIn};
}

}  // namespace orv::mcp
