/*
 * Feeds input lines through one session, which carries the agreed protocol state from line to
 * line; a line that answer_line gives nothing for writes nothing, and the loop reads on.
 */
#include <orv/mcp/server.hpp>

#include <orv/mcp/line_reader.hpp>
#include <orv/mcp/session.hpp>

namespace orv::mcp {

int serve(const tracked::AgentId& agent, std::streambuf& input, std::ostream& output) {
    Session session = new_session(agent);
    for (InputLine line = read_line(input); line.status != LineStatus::End;
         line = read_line(input)) {
        if (auto answer = answer_line(session, line)) {
            output << *answer << '\n';
            output.flush();
            if (!output) {
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace orv::mcp
