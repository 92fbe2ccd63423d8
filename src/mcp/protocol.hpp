#pragma once

#include <span>
#include <string>
#include <string_view>

// The MCP revisions this server speaks, and what each one has that the server uses.
namespace orv::mcp {

// Newest first; each is the date of its revision, so text order is time order.
std::span<const std::string_view> supported_versions();

// The revision the server answers with: the client's when the server speaks it, else the newest
// the server speaks (the client then decides whether it can go on).
std::string_view negotiated_version(std::string_view requested);

// What a session's revision lets the server send or take.
struct Features {
    bool tool_annotations = false;    // a tool's hints (read-only, destructive, ...)
    bool tool_titles = false;         // a tool's title beside its name
    bool structured_content = false;  // outputSchema in the listing, structuredContent in results
    bool batches = false;             // an array of messages on one line (one revision only)
};

Features features_of(std::string_view version);

}  // namespace orv::mcp
