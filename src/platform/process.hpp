#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/io_error.hpp"

// Starting and ending child processes. This header is the whole interface; each operating system
// has its own implementation behind it (posix/process.cpp on Linux).
//
// A child never shares a terminal with us: on Linux it starts in a session of its own with no
// controlling terminal (on Windows: no console window), so a program that would prompt fails at
// once instead of waiting for an answer nobody gives.
namespace orv::platform {

enum class Stdio { Pipe, Null, Inherit };

struct LaunchSpec {
    std::string program;            // a bare name is looked up on the executable search path
    std::vector<std::string> args;  // the arguments after the program name, passed unchanged
    Stdio input = Stdio::Null;
    Stdio output = Stdio::Pipe;
    Stdio error = Stdio::Pipe;
    // Added to (or replacing in) the inherited environment, for this child only.
    std::vector<std::pair<std::string, std::string>> extra_env;
};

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

// A started child. Move-only; it owns the child's pipes and, until released, the child itself.
// Destroying a child that was never waited for ends its process group and reaps it.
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

// What a watchdog on another thread needs to end a child while its owner waits for it. It stays
// valid exactly until the owner calls release(): the child is not reaped before then, so its id
// cannot pass to another process.
struct KillTarget {
    std::int64_t id = 0;
};

std::expected<Child, base::IoError> start_process(const LaunchSpec& launch);

// Writes all of `input` to the child's standard input and closes it. A child that has already
// gone (or closed its input) is not an error: the rest is dropped, and no signal reaches us.
void feed_input_and_close(Child& child, std::string_view input);

// Reads both output pipes to their ends, concurrently, then waits until the child has exited.
// The child is left unreaped, so a KillTarget taken from it stays safe to use.
std::expected<Finished, base::IoError> wait_for_exit(Child& child);

KillTarget kill_target(const Child& child);

// Ends the child and every process in its process group (transport helpers that hold our pipes
// open included). Callable from any thread until the owner has called release().
void end_process_tree(KillTarget target);

// Reaps the child and frees what the operating system holds for it; a child that was never seen
// exiting (its wait failed) has its process group ended first, so the reap cannot hang. Call it
// only once no other thread can still use a KillTarget of this child.
void release(Child& child);

// Start, feed the input (if any), wait and release, with no time limit.
struct RunFailure {
    enum class Stage { Start, Wait } stage;
    base::IoError error;
};
std::expected<Finished, RunFailure> run_to_end(const LaunchSpec& launch,
                                               std::optional<std::string_view> input = {});

}  // namespace orv::platform
