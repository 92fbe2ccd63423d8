#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/capi/boundary.hpp>

// What a call checks before it does anything: the arguments a C caller passed, and, for the calls
// on one agent, that the home has it.
namespace orv::capi {

// The first failure among checked arguments, if any.
template <typename... Checked>
std::optional<Failure> first_failure(const Checked&... checked) {
    std::optional<Failure> found;
    ((found || checked ? void() : void(found = checked.error())), ...);
    return found;
}

// Text the caller passed, or the failure of a NULL.
Outcome<std::string_view> text_argument(const char* text, std::string_view what);

// The paths of a commit, each a text.
Outcome<std::vector<std::string>> paths_argument(const char* const* paths, std::size_t count);

// Calls other than orv_agent_ensure never make an agent: an id the home does not know (a typo)
// fails, naming the agents there are, and changes nothing.
Outcome<> require_known_agent(std::string_view id);

}  // namespace orv::capi
