#include <orv/base/json_text.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <orv/base/utf8.hpp>

namespace orv::base {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The tokens of JSON text. A token's own grammar is checked by is_valid_token.
struct Token {
    enum class Kind { Open, Close, Colon, Comma, String, Scalar, End } kind;
    std::string_view text;
};

class Tokens {
  public:
    explicit Tokens(std::string_view text) : text_(text) {}

    Token next() {
        while (pos_ < text_.size() && is_space(text_[pos_])) {
            ++pos_;
        }
        if (pos_ >= text_.size()) {
            return {Token::Kind::End, {}};
        }
        const std::size_t start = pos_;
        const char c = text_[pos_];
        switch (c) {
            case '{':
            case '[':
                ++pos_;
                return {Token::Kind::Open, text_.substr(start, 1)};
            case '}':
            case ']':
                ++pos_;
                return {Token::Kind::Close, text_.substr(start, 1)};
            case ':':
                ++pos_;
                return {Token::Kind::Colon, text_.substr(start, 1)};
            case ',':
                ++pos_;
                return {Token::Kind::Comma, text_.substr(start, 1)};
            case '"':
                skip_string();
                return {Token::Kind::String, text_.substr(start, pos_ - start)};
            default:
                while (pos_ < text_.size() && !is_space(text_[pos_]) &&
                       std::string_view(",:]}").find(text_[pos_]) == std::string_view::npos) {
                    ++pos_;
                }
                return {Token::Kind::Scalar, text_.substr(start, pos_ - start)};
        }
    }

    Token peek() {
        const std::size_t saved = pos_;
        Token token = next();
        pos_ = saved;
        return token;
    }

    std::size_t position() const { return pos_; }

  private:
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void skip_string() {
        ++pos_;  // the opening quote
        bool escaped = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                return;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at `at` (just past the backslash), if well formed.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 5 > text.size() || text[at] != 'u') {
        return std::nullopt;
    }
    unsigned unit = 0;
    for (std::size_t i = at + 1; i < at + 5; ++i) {
        if (!is_hex(text[i])) {
            return std::nullopt;
        }
        const char c = text[i];
        unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

// A string token: no raw control character, only the escapes JSON has, and "\u" escapes that
// pair their surrogates (the reader refuses a lone one).
bool is_valid_string(std::string_view token) {
    if (token.size() < 2 || token.back() != '"') {
        return false;
    }
    const std::string_view body = token.substr(1, token.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x20 || c == '"') {
            return false;
        }
        if (c != '\\') {
            continue;
        }
        if (++i >= body.size()) {
            return false;
        }
        if (std::string_view("\"\\/bfnrt").find(body[i]) != std::string_view::npos) {
            continue;
        }
        const auto unit = escaped_unit(body, i);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
            return false;
        }
        i += 4;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low = i + 2 < body.size() && body[i + 1] == '\\' ? escaped_unit(body, i + 2)
                                                                        : std::optional<unsigned>();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                return false;
            }
            i += 6;
        }
    }
    return true;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, whatever its size: a number the reader cannot
// hold (1e400) is still a number.
bool is_valid_number(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
            ++i;
        }
        return i - start;
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (i >= token.size() || token[i] < '1' || token[i] > '9' || digits() == 0) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == token.size();
}

bool is_valid_scalar(std::string_view token) {
    return token == "true" || token == "false" || token == "null" || is_valid_number(token);
}

// The grammar of one JSON value filling the whole text, checked with an explicit stack (no
// recursion, whatever the text holds) and at most `max_depth` levels deep.
bool is_json_value(std::string_view text, std::size_t max_depth) {
    enum class Expect { Value, ValueOrEnd, Name, NameOrEnd, Colon, CommaOrEnd, Nothing };
    std::vector<char> open;  // the closing bracket each open container needs
    Expect expect = Expect::Value;
    const auto after_value = [&] { return open.empty() ? Expect::Nothing : Expect::CommaOrEnd; };
    Tokens tokens(text);
    for (;;) {
        const Token token = tokens.next();
        const bool closes =
            token.kind == Token::Kind::Close && !open.empty() && token.text.front() == open.back();
        switch (expect) {
            case Expect::Value:
            case Expect::ValueOrEnd:
                if (expect == Expect::ValueOrEnd && closes) {
                    open.pop_back();
                    expect = after_value();
                } else if (token.kind == Token::Kind::Open) {
                    if (open.size() == max_depth) {
                        return false;
                    }
                    const bool object = token.text.front() == '{';
                    open.push_back(object ? '}' : ']');
                    expect = object ? Expect::NameOrEnd : Expect::ValueOrEnd;
                } else if ((token.kind == Token::Kind::String && is_valid_string(token.text)) ||
                           (token.kind == Token::Kind::Scalar && is_valid_scalar(token.text))) {
                    expect = after_value();
                } else {
                    return false;
                }
                break;
            case Expect::Name:
            case Expect::NameOrEnd:
                if (expect == Expect::NameOrEnd && closes) {
                    open.pop_back();
                    expect = after_value();
                } else if (token.kind == Token::Kind::String && is_valid_string(token.text)) {
                    expect = Expect::Colon;
                } else {
                    return false;
                }
                break;
            case Expect::Colon:
                if (token.kind != Token::Kind::Colon) {
                    return false;
                }
                expect = Expect::Value;
                break;
            case Expect::CommaOrEnd:
                if (token.kind == Token::Kind::Comma) {
                    expect = open.back() == '}' ? Expect::Name : Expect::Value;
                } else if (closes) {
                    open.pop_back();
                    expect = after_value();
                } else {
                    return false;
                }
                break;
            case Expect::Nothing:
                return token.kind == Token::Kind::End;
        }
    }
}

// Text a reader of ours may take at all: valid UTF-8 without a byte-order mark (the JSON reader
// would skip one silently), holding exactly one JSON value nested at most `max_depth` deep. A NUL
// byte, which the JSON reader would take for the end of the text, is no JSON token and fails here.
bool is_strict_json_text(std::string_view text, std::size_t max_depth) {
    return !text.starts_with(kByteOrderMark) && is_valid_utf8(text) &&
           is_json_value(text, max_depth);
}

// A string token as the writer writes that string.
std::string rewritten_string(std::string_view token) {
    return Json::parse(token).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string decoded_string(std::string_view token) {
    return Json::parse(token).get<std::string>();
}

// The text of the value that starts at the next token, as written (inner white space included).
std::string_view value_as_written(std::string_view text, Tokens& tokens) {
    std::size_t depth = 0;
    std::size_t start = std::string_view::npos;
    for (;;) {
        const Token token = tokens.next();
        if (start == std::string_view::npos) {
            start = static_cast<std::size_t>(token.text.data() - text.data());
        }
        if (token.kind == Token::Kind::Open) {
            ++depth;
        } else if (token.kind == Token::Kind::Close) {
            --depth;
        }
        if (depth == 0 || token.kind == Token::Kind::End) {
            return text.substr(start, tokens.position() - start);
        }
    }
}

void new_line(std::string& out, std::size_t level) {
    out += '\n';
    out.append(2 * level, ' ');
}

// Lays one value out at `level`, in the writer's pretty form; false, with `out` partly written,
// once `out` would grow past `max_size`.
bool append_pretty(std::string& out, std::string_view value, std::size_t level,
                   std::size_t max_size) {
    Tokens tokens(value);
    for (Token token = tokens.next(); token.kind != Token::Kind::End; token = tokens.next()) {
        switch (token.kind) {
            case Token::Kind::Open:
                if (tokens.peek().kind == Token::Kind::Close) {
                    out += token.text;
                    out += tokens.next().text;
                    break;
                }
                out += token.text;
                new_line(out, ++level);
                break;
            case Token::Kind::Close:
                new_line(out, --level);
                out += token.text;
                break;
            case Token::Kind::Colon:
                out += ": ";
                break;
            case Token::Kind::Comma:
                out += ',';
                new_line(out, level);
                break;
            case Token::Kind::String:
                out += rewritten_string(token.text);
                break;
            case Token::Kind::Scalar:
                out += token.text;
                break;
            case Token::Kind::End:
                break;
        }
        if (out.size() > max_size) {
            return false;
        }
    }
    return true;
}

// The indentation of the pretty form grows with the depth on every line, so a value nested
// thousands deep would take gigabytes laid out. Such a value keeps the layout it was written
// with (it is still the same JSON), so no depth or size loses a member. Far beyond what any value
// of ordinary depth takes: those are always laid out.
constexpr std::size_t kMinLayoutAllowance = std::size_t{64} << 20;

std::size_t layout_allowance(std::string_view value) {
    return std::max(kMinLayoutAllowance, 4 * value.size());
}

}  // namespace

std::optional<nlohmann::ordered_json> parse_json_strictly(std::string_view text) {
    if (!is_strict_json_text(text, kMaxJsonDepth)) {
        return std::nullopt;
    }
    // Still refused here: a number the reader cannot hold, such as 1e400.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::vector<MemberAsWritten>> object_members_as_written(std::string_view text) {
    // Nothing here is parsed into a value, and the grammar check keeps its own stack: the depth
    // of a member is no reason to lose it.
    if (!is_strict_json_text(text, std::numeric_limits<std::size_t>::max())) {
        return std::nullopt;
    }
    Tokens tokens(text);
    if (tokens.next().text != "{") {
        return std::nullopt;
    }
    std::vector<MemberAsWritten> members;
    for (Token token = tokens.next(); token.kind == Token::Kind::String; token = tokens.next()) {
        std::string name = decoded_string(token.text);
        tokens.next();  // the colon
        std::string value(value_as_written(text, tokens));
        auto same = std::find_if(members.begin(), members.end(),
                                 [&](const MemberAsWritten& m) { return m.name == name; });
        if (same != members.end()) {
            same->value = std::move(value);
        } else {
            members.push_back({std::move(name), std::move(value)});
        }
        if (tokens.next().kind != Token::Kind::Comma) {
            break;  // the closing brace
        }
    }
    return members;
}

std::string pretty_object(const std::vector<MemberAsWritten>& members) {
    if (members.empty()) {
        return "{}";
    }
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        new_line(out, 1);
        out += Json(members[i].name).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        const std::string_view value = members[i].value;
        const std::size_t start = out.size();
        if (!append_pretty(out, value, 1, start + layout_allowance(value))) {
            out.resize(start);
            out += base::trim(value);
        }
        if (i + 1 < members.size()) {
            out += ',';
        }
    }
    new_line(out, 0);
    out += '}';
    return out;
}

}  // namespace orv::base
