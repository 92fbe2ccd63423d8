#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <orv/tracked/errors.hpp>

// An agent's id (or a project's name, which follows the same rule), checked once where it comes
// in: the public entry points take text and make an AgentId of it, or return the refusal; the
// functions inside take the AgentId and never check again.
namespace orv::tracked {

// Non-empty, and only ASCII letters, ASCII digits, "_" and "-".
bool is_valid_id(std::string_view id);

// Why `id` cannot name an agent or a project, or nothing when it can: the character rule above,
// and, on every platform (a home moves between systems), the names Windows keeps for devices
// ("con", "nul", "aux", "prn", "com1" to "com9", "lpt1" to "lpt9", in any case), under which no
// directory can be made there.
std::optional<InvalidId> id_refusal(std::string_view id);

class AgentId {
  public:
    const std::string& text() const { return text_; }
    auto operator<=>(const AgentId&) const = default;

  private:
    explicit AgentId(std::string text) : text_(std::move(text)) {}
    friend std::expected<AgentId, InvalidId> agent_id(std::string_view id);
    std::string text_;
};

// The id, once id_refusal has nothing against it; else the refusal.
std::expected<AgentId, InvalidId> agent_id(std::string_view id);

}  // namespace orv::tracked
