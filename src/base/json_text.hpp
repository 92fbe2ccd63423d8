#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Reading JSON files the library did not write itself (the user's settings, an agent's earlier
// info file), and writing one back without changing what it holds.
namespace orv::base {

// Nesting far beyond any file of ours or a person's; deeper text is treated as damaged instead of
// being handed to a parser whose work (or whose destruction of the result) grows with the depth.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Exactly one JSON value in valid UTF-8 with white space around it and nothing else: no
// byte-order mark, no NUL byte (the reader would take it for the end of the text), no trailing
// text, no comments, nested at most kMaxJsonDepth deep, and holding no number the reader cannot
// represent (1e400). Nothing for any other text.
std::optional<nlohmann::ordered_json> parse_json_strictly(std::string_view text);

// Whether the text is one JSON value as parse_json_strictly takes it, numbers of any size aside
// (the grammar, the encoding and the nesting bound are checked; nothing is parsed into a value).
bool is_bounded_json_text(std::string_view text);

// One member of an object as it stands in the text: its name (decoded) and its value's text
// exactly as written.
struct MemberAsWritten {
    std::string name;
    std::string value;
    bool operator==(const MemberAsWritten&) const = default;
};

// The members of a top-level object, in order. A repeated name keeps its first place and takes
// its last value, as the reader does. Nothing unless the text is an object that
// parse_json_strictly would accept, numbers of any size and nesting of any depth aside: this
// reader parses no value, so neither bounds what it keeps.
std::optional<std::vector<MemberAsWritten>> object_members_as_written(std::string_view text);

// The object of these members, written in the two-space pretty layout of the JSON writer, without
// a final newline. Member names and strings are escaped as the writer escapes them (control
// characters as \u00xx in lower case, slash and non-ASCII text as they are); numbers, true,
// false and null are kept exactly as written, so a value the reader could only approximate (a
// huge integer, 1e400, -0) is never changed. A value whose layout would take far more room than
// its text (nested thousands deep, where every line is indented that deep) is written exactly as
// it stands instead. Every value must be valid JSON text.
std::string pretty_object(const std::vector<MemberAsWritten>& members);

}  // namespace orv::base
