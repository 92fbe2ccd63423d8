#pragma once

#include <string_view>

namespace orv::tracked {

// The identity of every commit the library makes: the bootstrap's root commit and every payload
// commit. The address is under the reserved ".invalid" top-level domain, so it can never be a
// real person's mailbox.
inline constexpr std::string_view kCommitName = "orv-bootstrap";
inline constexpr std::string_view kCommitEmail = "orv-bootstrap@orv.invalid";

}  // namespace orv::tracked
