#include <orv/mcp/line_reader.hpp>

#include <string>

namespace orv::mcp {

InputLine read_line(std::streambuf& input, std::size_t max_bytes) {
    using traits = std::streambuf::traits_type;
    InputLine line{LineStatus::Line, {}, 0};
    bool any = false;
    // One byte at a time: a read of a block would wait for the whole block, and a client that
    // writes one request and waits for its answer would wait for good.
    for (traits::int_type next = input.sbumpc(); !traits::eq_int_type(next, traits::eof());
         next = input.sbumpc()) {
        any = true;
        const char byte = traits::to_char_type(next);
        if (byte == '\n') {
            break;
        }
        ++line.length;
        if (line.status == LineStatus::Line && line.length > max_bytes) {
            line.status = LineStatus::TooLong;
            std::string().swap(line.text);
        }
        if (line.status == LineStatus::Line) {
            line.text.push_back(byte);
        }
    }
    if (!any) {
        return InputLine{LineStatus::End, {}, 0};
    }
    if (line.status == LineStatus::Line && !line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        --line.length;
    }
    return line;
}

}  // namespace orv::mcp
