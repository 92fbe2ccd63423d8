#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::fuzz {

// What laying JSON text out again must keep: every bracket, brace, colon and comma, every number
// and literal exactly as written, and every string by its decoded value. White space and the way
// a string is escaped are free. Nothing when a string token does not decode; the text must
// otherwise be valid JSON, as this only splits it. Kept apart from the library's own tokenizer on
// purpose, so that the two do not share a mistake.
inline std::optional<std::vector<std::string>> layout_free_tokens(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    constexpr std::string_view kPunctuation = "{}[]:,";
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_space(c)) {
            ++i;
        } else if (kPunctuation.find(c) != std::string_view::npos) {
            tokens.emplace_back(1, c);
            ++i;
        } else if (c == '"') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') {
                end += text[end] == '\\' ? 2 : 1;
            }
            if (end >= text.size()) {
                return std::nullopt;
            }
            const auto decoded = nlohmann::json::parse(text.substr(i, end + 1 - i), nullptr, false);
            if (!decoded.is_string()) {
                return std::nullopt;
            }
            tokens.push_back("string " + decoded.get<std::string>());
            i = end + 1;
        } else {
            std::size_t end = i;
            while (end < text.size() && !is_space(text[end]) &&
                   kPunctuation.find(text[end]) == std::string_view::npos) {
                ++end;
            }
            tokens.push_back("scalar " + std::string(text.substr(i, end - i)));
            i = end;
        }
    }
    return tokens;
}

}  // namespace orv::fuzz
