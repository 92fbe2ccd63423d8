#include <orv/mcp/line_reader.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orv::mcp {
namespace {

struct Read {
    LineStatus status;
    std::string text;
    std::size_t length;
    bool operator==(const Read&) const = default;
};

void PrintTo(const Read& read, std::ostream* out) {
    *out << static_cast<int>(read.status) << " \"" << read.text << "\" " << read.length;
}

// Every line of `input`, the bound at `max_bytes`, until the end.
std::vector<Read> lines_of(const std::string& input, std::size_t max_bytes) {
    std::stringbuf buffer(input);
    std::vector<Read> lines;
    for (InputLine line = read_line(buffer, max_bytes); line.status != LineStatus::End;
         line = read_line(buffer, max_bytes)) {
        lines.push_back({line.status, line.text, line.length});
    }
    return lines;
}

TEST(ReadLineTest, OneMessageALineWithinTheBound) {
    struct Case {
        std::string input;
        std::vector<Read> lines;
    };
    constexpr LineStatus kLine = LineStatus::Line;
    constexpr LineStatus kTooLong = LineStatus::TooLong;
    const std::vector<Case> cases = {
        {"", {}},
        {"{}\n", {{kLine, "{}", 2}}},
        {"{}\n[1]\n", {{kLine, "{}", 2}, {kLine, "[1]", 3}}},
        // A last line without its end is still a line; a Windows client's "\r\n" is a line end.
        {"{}", {{kLine, "{}", 2}}},
        {"{}\r\n{}\r\n", {{kLine, "{}", 2}, {kLine, "{}", 2}}},
        {"\n\n", {{kLine, "", 0}, {kLine, "", 0}}},
        // At the bound a line is read; past it, it is dropped to its end and the next one read.
        {"12345678\n", {{kLine, "12345678", 8}}},
        {"123456789\nok\n", {{kTooLong, "", 9}, {kLine, "ok", 2}}},
        {std::string(100000, 'x') + "\n{}\n", {{kTooLong, "", 100000}, {kLine, "{}", 2}}},
        {std::string(100000, 'x'), {{kTooLong, "", 100000}}},
        // Bytes are bytes: a NUL or 0x1A does not end a line or the input.
        {std::string("a\0b\x1a", 4) + "\n", {{kLine, std::string("a\0b\x1a", 4), 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lines_of(c.input, 8), c.lines) << c.input.substr(0, 40);
    }
}

}  // namespace
}  // namespace orv::mcp
