#pragma once

// The mcp module: `orv mcp`, an MCP server over standard input and output for one agent.

#include <cstddef>
#include <streambuf>
#include <string>

// How the server takes its input apart: one message per line, each line bounded in size.
namespace orv::mcp {

// Far beyond any request an agent sends (a commit's paths and message, a commit's name); a line
// that goes on past it is read to its end and dropped, so neither memory nor the parser's work
// grows with what a client writes.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

enum class LineStatus {
    Line,     // a line, in `text`
    TooLong,  // a line longer than the bound: `text` is empty, `length` says how long it was
    End,      // the input ended (the client closed it): nothing more will come
};

struct InputLine {
    LineStatus status = LineStatus::End;
    std::string text;        // without its line end ("\n", or "\r\n" from a Windows client)
    std::size_t length = 0;  // the line's length in bytes, line end aside
};

// The next line of `input`, at most `max_bytes` long. Blocks until a whole line (or the end of the
// input) is there, and never reads past that line's end. A last line without a line end counts
// as a line.
InputLine read_line(std::streambuf& input, std::size_t max_bytes = kMaxMessageBytes);

}  // namespace orv::mcp
