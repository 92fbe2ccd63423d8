#include <orv/platform/console.hpp>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include <orv/platform/windows/win.hpp>

namespace orv::platform {

namespace {

// A console answers GetConsoleMode; a pipe or a file does not.
bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// UTF-8 text to a console, as UTF-16: the console would read UTF-8 bytes in its own code page.
void write_console(HANDLE console, std::string_view utf8) {
    const std::wstring wide = windows::widen(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
        if (!::WriteConsoleW(console, rest.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        rest.remove_prefix(written);
    }
}

// How much of `text` ends with a whole UTF-8 sequence: the bytes of a character that a stream
// hands over in two writes wait for the rest, or they would show as two replacement characters.
std::size_t whole_sequences(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead byte is further back
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? text.size() - back : text.size();
    }
    return text.size();
}

// A stream buffer that hands UTF-8 text to a console line by line (and on every flush).
class ConsoleBuffer : public std::streambuf {
  public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pending_.push_back(traits_type::to_char_type(c));
            if (traits_type::to_char_type(c) == '\n') {
                write_pending();
            }
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::string_view added(text, static_cast<std::size_t>(count));
        pending_.append(added);
        if (added.find('\n') != std::string_view::npos) {
            write_pending();
        }
        return count;
    }
    int sync() override {
        write_pending();
        return 0;
    }

  private:
    void write_pending() {
        const std::size_t whole = whole_sequences(pending_);
        write_console(console_, std::string_view(pending_).substr(0, whole));
        pending_.erase(0, whole);
    }

    HANDLE console_;
    std::string pending_;
};

// The consoles' modes before this program changed them, put back when it ends.
DWORD stdout_mode_before = 0;
DWORD stderr_mode_before = 0;
bool stdout_mode_changed = false;
bool stderr_mode_changed = false;

void restore_console_modes() {
    if (stdout_mode_changed) {
        ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), stdout_mode_before);
    }
    if (stderr_mode_changed) {
        ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), stderr_mode_before);
    }
}

void prepare(std::FILE* file, DWORD which, std::ostream& stream, DWORD& mode_before,
             bool& mode_changed) {
    std::fflush(file);
    const HANDLE handle = ::GetStdHandle(which);
    if (!is_console(handle)) {
        _setmode(_fileno(file), _O_BINARY);
        return;
    }
    // Never freed: the standard streams are flushed as the program ends, after every object of
    // ours is gone.
    stream.rdbuf(new ConsoleBuffer(handle));
    // The status line clears itself with an escape sequence, which the console shows as text
    // unless it is told to understand it (Windows 10 and later can).
    if (::GetConsoleMode(handle, &mode_before) &&
        (mode_before & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        mode_changed =
            ::SetConsoleMode(handle, mode_before | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
}

}  // namespace

bool stderr_is_terminal() {
    return is_console(::GetStdHandle(STD_ERROR_HANDLE));
}

bool stdout_is_terminal() {
    return is_console(::GetStdHandle(STD_OUTPUT_HANDLE));
}

// Past the C library, whose text mode would add a carriage return before each line feed.
void write_stderr(std::string_view bytes) {
    std::fflush(stderr);
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (is_console(handle)) {
        write_console(handle, bytes);
        return;
    }
    while (!bytes.empty() && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) ||
            written == 0) {
            return;
        }
        bytes.remove_prefix(written);
    }
}

// The console's control handler runs the C runtime's signal handler on a thread of its own, while
// the program's own threads may be writing: nothing is written from there.
void write_stderr_from_signal_handler(std::string_view) {}

// Not asked of the console yet: a Windows terminal's width is left to COLUMNS and the default.
std::optional<std::size_t> terminal_columns() {
    return std::nullopt;
}

void prepare_standard_streams() {
    prepare(stdout, STD_OUTPUT_HANDLE, std::cout, stdout_mode_before, stdout_mode_changed);
    prepare(stderr, STD_ERROR_HANDLE, std::cerr, stderr_mode_before, stderr_mode_changed);
    if (stdout_mode_changed || stderr_mode_changed) {
        std::atexit(restore_console_modes);
    }
}

void read_standard_input_as_bytes() {
    if (!is_console(::GetStdHandle(STD_INPUT_HANDLE))) {
        _setmode(_fileno(stdin), _O_BINARY);
    }
}

}  // namespace orv::platform
