#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <orv/base/io_error.hpp>

// Starting and ending child processes. This header is the whole interface; each operating system
// has its own implementation behind it, one file per concept (posix/ and windows/: the program's
// search, the child's environment, its standard streams, the start, the exchange with it, its
// reaper or job), and what both share is written once beside this header (process.cpp: the end of
// a child's life; exchange.hpp: feeding and draining it; start_failure.hpp: a failed start in
// words).
//
// A failed start says which step failed ("cannot start git: finding the program: ...") and keeps
// the system's code. On Linux a child starts without a copy of this process's memory
// (vfork: it borrows ours until it runs the program), so its cost does not grow with the host's.
//
// A child never shares a terminal with us: on Linux it starts in a session of its own with no
// controlling terminal (on Windows: no console window), so a program that would prompt fails at
// once instead of waiting for an answer nobody gives.
//
// Nothing a child starts outlives this process by more than a moment, however this process ends
// (a crash, a kill, exit() from a signal handler): on Linux a small reaper process ends each
// child's process group once this process is gone; on Windows the job object a child runs in ends
// with the last handle to it.
namespace orv::platform {

enum class Stdio { Pipe, Null, Inherit };

struct LaunchSpec {
    std::string program;            // a bare name is looked up on the executable search path
    std::vector<std::string> args;  // the arguments after the program name, passed unchanged
    Stdio input = Stdio::Null;
    Stdio output = Stdio::Pipe;
    Stdio error = Stdio::Pipe;
    // Names dropped from the inherited environment, for this child only; a name that ends in "*"
    // drops every name that begins with what comes before it. Applied before extra_env.
    std::vector<std::string> removed_env;
    // Added to (or replacing in) the inherited environment, for this child only.
    std::vector<std::pair<std::string, std::string>> extra_env;
};

// Whether `name` is one of the names `removed` drops (see LaunchSpec::removed_env). Names compare
// as the operating system compares them: exactly on Linux, without regard to ASCII case on
// Windows.
bool is_removed_name(std::string_view name, const std::vector<std::string>& removed);

struct ExitStatus {
    int code = 0;  // the exit code, or the signal number when by_signal
    bool by_signal = false;
    bool success() const { return !by_signal && code == 0; }
};

// What a child left behind once it has exited and its output pipes are closed.
struct Finished {
    ExitStatus status;
    std::string out;  // raw bytes; empty unless the stream was a pipe
    std::string err;
};

// A started child. Move-only; it owns the child's pipes and the child itself. The child stays
// unreaped for as long as this object lives, so its id cannot pass to another process while a
// watchdog on another thread may still end it; destroying the object reaps it (ending its
// process group first when it was never seen exiting, so the reap cannot hang).
class Child {
  public:
    struct Native;
    explicit Child(std::unique_ptr<Native> native);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    Native& native() { return *native_; }
    const Native& native() const { return *native_; }

  private:
    std::unique_ptr<Native> native_;
};

std::expected<Child, base::IoError> start_process(const LaunchSpec& launch);

// Whether start_process would find `program` (as LaunchSpec::program names it): a file it could
// run, looked up where the start looks, without starting anything. What is found may still fail
// to start; what is not found never starts.
bool can_find_program(const std::string& program);

// Writes `input` to the child's standard input (when that is a pipe) and reads both output pipes,
// all in one loop, so a child that writes before it has read all of its input cannot deadlock
// with us; the input is closed once written, or dropped when the child stops reading (no signal
// reaches us). Returns once the child has exited and both outputs are closed, or, when a
// descendant that left the child's process group still holds them open, a short grace period
// after the child exited, with what was read by then. The child is left unreaped (see Child).
std::expected<Finished, base::IoError> wait_for_exit(Child& child, std::string_view input = {});

// Ends the child and every process in its process group (transport helpers that hold our pipes
// open included). Safe from any thread for as long as the owner holds the Child.
void end_process_tree(const Child& child);

// The operating system's id of the child, for diagnostics and tests.
std::int64_t process_id(const Child& child);

// The process that ends this process's children once this process is gone (on Linux the reaper,
// started here on first use), in the form of running_process_identity (identity.hpp). It ends
// itself once it has sent every kill, so a later look that finds it gone knows that nothing this
// process started can still be at work. Nothing where there is none: on Windows a child's job
// object ends with this process.
std::optional<std::string> children_reaper_identity();

// Start, feed the input (if any; the input is a pipe then), wait and reap, with no time limit.
struct RunFailure {
    enum class Stage { Start, Wait } stage;
    base::IoError error;
};
std::expected<Finished, RunFailure> run_to_end(const LaunchSpec& launch,
                                               std::optional<std::string_view> input = {});

namespace detail {
// Whether children started from now on are told to the reaper (Linux; the default is yes). Only
// for the benchmark that measures what the reaper costs a run: without it, what a child starts
// outlives this process.
void use_reaper(bool use);
}  // namespace detail

}  // namespace orv::platform
