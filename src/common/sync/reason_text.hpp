#pragma once

#include <optional>
#include <string_view>

// Reading a stored failure reason for a person.
namespace orv::sync {

// The line of a failure reason that says in words what went wrong: the last line that begins
// "fatal:" or "error:" (git writes its verdict last), without the line's end. The "nonzero: "
// that begins a reason of a failed git run is not part of its first line. A reason with no such
// line ("timeout", "remote-404", an ssh complaint alone) gives nothing: show all of it instead.
std::optional<std::string_view> last_error_line(std::string_view reason);

}  // namespace orv::sync
