#pragma once

#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers shared by every module. Child output, environment values and path names are
// all bytes on Linux; these are the only places that decide what counts as valid text.
namespace orv::base {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence (maximal invalid subpart) with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode white space (the White_Space property) from valid UTF-8.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII lower-casing; every text matched against it (git's messages) is ASCII.
std::string ascii_lower(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// The first `count` scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t count);

// The pieces of `text` between separators; a final separator makes no empty last piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// Quotes and escapes text the way a debug form shows it: "a\"b\n".
std::string debug_quote(std::string_view text);

}  // namespace orv::base
