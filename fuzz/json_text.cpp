// The strict JSON reader and the as-written object reader and writer (base/json_text), checked
// against nlohmann's own parser on arbitrary bytes:
// - parse_json_strictly accepts exactly the text nlohmann accepts, less a byte-order mark, a NUL
//   byte and nesting deeper than kMaxJsonDepth, and gives the same value;
// - object_members_as_written gives every object that strict reading accepts, with the reader's
//   member order and values;
// - pretty_object keeps every member name, number, literal and decoded string, lays text out as
//   nlohmann's pretty writer does, and is a fixed point of reading and writing again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <orv/base/json_text.hpp>
#include "support/check.hpp"
#include "support/json_tokens.hpp"

namespace {

using Json = nlohmann::ordered_json;
using orv::fuzz::layout_free_tokens;
using orv::fuzz::require;

std::size_t nesting(const Json& value) {
    if (!value.is_structured()) {
        return 0;
    }
    std::size_t deepest = 0;
    for (const Json& element : value) {
        deepest = std::max(deepest, nesting(element));
    }
    return deepest + 1;
}

bool only_integers(const Json& value) {
    if (!value.is_structured()) {
        return !value.is_number_float();
    }
    for (const Json& element : value) {
        if (!only_integers(element)) {
            return false;
        }
    }
    return true;
}

void check_members_kept(const std::vector<orv::base::MemberAsWritten>& before,
                        const std::vector<orv::base::MemberAsWritten>& after) {
    require(before.size() == after.size(), "the rewritten object has as many members");
    for (std::size_t i = 0; i < before.size(); ++i) {
        require(before[i].name == after[i].name, "each member keeps its name and place");
        const auto tokens_before = layout_free_tokens(before[i].value);
        require(tokens_before.has_value(), "a member value as written splits into tokens");
        require(tokens_before == layout_free_tokens(after[i].value),
                "each member keeps its numbers, literals and decoded strings");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto strict = orv::base::parse_json_strictly(text);
    const Json lenient = Json::parse(text.begin(), text.end(), nullptr, false);
    const bool lenient_ok = !lenient.is_discarded();
    const bool plain = !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == text.npos;
    require(
        strict.has_value() == (lenient_ok && plain && nesting(lenient) <= orv::base::kMaxJsonDepth),
        "strict reading accepts what the reader does, less BOM, NUL and deep nesting");
    if (strict) {
        require(*strict == lenient, "strict reading gives the reader's value");
    }

    const auto members = orv::base::object_members_as_written(text);
    if (strict && strict->is_object()) {
        require(members.has_value(), "every strictly read object has its members as written");
        require(members->size() == strict->size(), "one member per distinct name");
        std::size_t i = 0;
        for (const auto& [name, value] : strict->items()) {
            const auto& member = (*members)[i++];
            require(member.name == name, "members in the reader's order");
            require(orv::base::parse_json_strictly(member.value) == value,
                    "a member's text reads as the reader's value");
        }
    }
    if (!members) {
        return 0;
    }

    const std::string pretty = orv::base::pretty_object(*members);
    const auto reread = orv::base::object_members_as_written(pretty);
    require(reread.has_value(), "the pretty text reads back");
    check_members_kept(*members, *reread);
    require(orv::base::pretty_object(*reread) == pretty, "writing again changes nothing");
    if (strict) {
        require(orv::base::parse_json_strictly(pretty) == *strict,
                "the pretty text holds the same value");
        // Integers are written one way only (but "-0", which the reader takes as 0), so here the
        // writer's own layout must come out byte for byte.
        if (only_integers(*strict) && text.find("-0") == text.npos) {
            require(pretty == strict->dump(2, ' ', false, Json::error_handler_t::strict),
                    "the pretty layout is the JSON writer's");
        }
    }
    return 0;
}
