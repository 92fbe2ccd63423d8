#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Standard error and the terminal: what the library and its programs write for a person to read.
// The library writes nothing to standard output.
namespace orv::platform {

// Whether a person is watching: progress lines are only worth writing to a terminal.
bool stderr_is_terminal();
// Whether standard output is: colour and a pager are for a person reading, not for a file.
bool stdout_is_terminal();

// Writes a whole warning or progress line (or any text) to standard error in one call, so that it
// cannot interleave with what another thread writes, after whatever the C library still holds for
// it. The bytes are written exactly as given: on Windows the C library's text mode would turn each
// "\n" into "\r\n", and a line that another program reads must be the same on every system. A
// Windows console gets the text as UTF-16 (its UTF-8 bytes would show in the console's code page,
// as mojibake).
void write_stderr(std::string_view text);

// The same from a signal handler: only what is safe there (one write(2) on Linux). Nothing is
// written on Windows, where the handler runs on a thread of the console's own while the program
// goes on writing.
void write_stderr_from_signal_handler(std::string_view bytes);

// The width of the terminal on standard output, when it is one and says.
std::optional<std::size_t> terminal_columns();

// Sets up a program's std::cout and std::cerr for UTF-8 text with "\n" line ends, as a person and
// a script both read them. Nothing to do on Linux. On Windows a stream that is a console gets the
// text as UTF-16 (WriteConsoleW), and its escape sequences are understood where the console can;
// one that is a pipe or a file gets the bytes as written, without the "\r" the C library's text
// mode would add. Called once, at the start of main.
void prepare_standard_streams();

// Has standard input read as the bytes written to it, for a program that reads a protocol there.
// Nothing to do on Linux. On Windows a pipe or a file is read in binary mode: the C library's text
// mode turns "\r\n" into "\n" and ends the input at the first byte 0x1A, so a client's stray
// byte would end the session.
void read_standard_input_as_bytes();

}  // namespace orv::platform
