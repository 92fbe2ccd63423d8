#pragma once

#include <string_view>

// Whether a person is watching: progress lines are only worth writing to a terminal.
namespace orv::platform {

bool stderr_is_terminal();

// Writes `bytes` to standard error exactly as given, after whatever the C library still holds
// for it: on Windows the C library's text mode would turn each "\n" into "\r\n", and a line that
// another program reads must be the same on every system. A Windows console gets the text as
// UTF-16 (its UTF-8 bytes would show in the console's code page, as mojibake).
void write_stderr_exactly(std::string_view bytes);

// Sets up a program's std::cout and std::cerr for UTF-8 text with "\n" line ends, as a person and
// a script both read them. Nothing to do on Linux. On Windows a stream that is a console gets the
// text as UTF-16 (WriteConsoleW), and its escape sequences are understood where the console can;
// one that is a pipe or a file gets the bytes as written, without the "\r" the C library's text
// mode would add. Called once, at the start of main.
void prepare_standard_streams();

// Has standard input read as the bytes written to it, for a program that reads a protocol there.
// Nothing to do on Linux. On Windows a pipe or a file is read in binary mode: the C library's text
// mode drops each "\r" before a "\n" and ends the input at the first byte 0x1A, so a client's
// stray byte would end the session.
void read_standard_input_as_bytes();

}  // namespace orv::platform
