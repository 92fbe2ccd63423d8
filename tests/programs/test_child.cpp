// The child the tests start instead of a shell, and the stand-in for the programs the library
// looks up on the search path (git, hostname): one program that builds for Linux and Windows,
// so that no test needs /bin/sh, sleep or cat.
//
// Started under its own name (or with --steps first), its arguments are steps, done in order:
//   out TEXT / err TEXT   write TEXT to standard output / standard error
//   out-n N TEXT          write TEXT N times to standard output (err-n: to standard error)
//   cat                   copy standard input to standard output until it ends
//   sleep MS              sleep that long, reading nothing
//   exit CODE             exit with CODE at once
//   signal TERM|KILL      end by that signal (Windows has no signals: TERM ends it with code 3)
//   env NAME              print "NAME=value", or "NAME unset" when it is not set
//   env-count NAME        print how many entries of the environment block name NAME, and a newline
//   show FILE             copy FILE to standard output
//   readlink PATH         print where the link PATH points, and a newline
//   exists PATH           print "yes" or "no", and a newline
//   args                  print every argument after this one as "[arg]" on a line of its own
//   print-arg N           print the Nth argument this run was given (1: the first), as it is
//   pid FILE              write this process's id and a newline to FILE (append-pid: append it)
//   write FILE TEXT       write TEXT to FILE (append FILE TEXT: append it)
//   log-args FILE         append the arguments this run was given, joined by blanks, and a newline
//   grandchild MS FILE    start a grandchild that holds our output streams, writes its id to FILE
//                         and sleeps MS; it stays in our process group (Windows: our job)
//   detached MS FILE      the same in a session of its own, which outlives us (Linux only)
//   grandchild-hold MS FILE  start a grandchild with no standard streams that creates FILE and
//                         holds it open for MS (on Windows letting nobody else open, rename or
//                         delete it), as the real git behind Git for Windows' launcher holds
//                         index.lock; it stays in our process group (Windows: our job)
//   hold FILE MS          create FILE and hold it so for MS
//   launch N STEP...      start this program again through the library, as the library starts
//                         every child, with the next N words as its steps; it is never waited for
//   git-arg WORD          add WORD after the run's arguments for the git steps below
//   git                   run the real git ($REAL_GIT) with this run's arguments, streams shared;
//                         at the end this program exits with its code unless a step exits first
//   exec-git              the same, ending with it: on Linux by becoming it (same process id)
//
// Started under another name NAME (a copy named git or hostname on a private search path) while
// ORV_FAKE_<NAME>_RULES names a rules file, it follows the first rule that fits its arguments.
// A rule is one line of tab-separated fields (\\, \t, \n and \r escaped):
//   KIND PATTERN FROM TO STEP-WORD...
// With KIND "text", PATTERN is text that the arguments joined by blanks (a shell's "$*") must
// hold ("" fits every run); with KIND "arg", one argument must be PATTERN. FROM and TO (0: no
// end) count the runs that PATTERN fitted, this one included, so that a rule can fit only the
// third run of "worktree add", say.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using orv::platform::path_from_utf8;

[[noreturn]] void fail(const std::string& why) {
    std::fputs(("test_child: " + why + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(125);
}

void put(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

long number(const std::string& text) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    fail("not a number: " + text);
}

long long own_pid() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

void write_file(const std::string& file, const std::string& text, bool append) {
    std::ofstream out(path_from_utf8(file),
                      std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
    out.flush();
    if (!out) {
        fail("cannot write " + file);
    }
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// This program's own file, to start it again.
std::string own_program() {
#ifdef _WIN32
    return orv::platform::path_to_utf8_lossy(fs::path(_wpgmptr));
#else
    return fs::read_symlink("/proc/self/exe").string();
#endif
}

// Starts this program with `steps` through the library's own launcher, its streams on the null
// device, and keeps it: destroying the Child would end it.
void launch_through_library(const std::vector<std::string>& steps) {
    orv::platform::LaunchSpec launch;
    launch.program = own_program();
    launch.args = {"--steps"};
    launch.args.insert(launch.args.end(), steps.begin(), steps.end());
    launch.input = orv::platform::Stdio::Null;
    launch.output = orv::platform::Stdio::Null;
    launch.error = orv::platform::Stdio::Null;
    auto started = orv::platform::start_process(launch);
    if (!started) {
        fail("cannot launch: " + started.error().debug());
    }
    new orv::platform::Child(std::move(*started));
}

#ifndef _WIN32
// Starts `argv` in our own process group, as a shell starts a command, with our streams.
pid_t spawn_in_our_group(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& word : argv) {
        pointers.push_back(const_cast<char*>(word.c_str()));
    }
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
    if (error != 0) {
        fail("cannot start " + argv[0] + ": " + std::to_string(error));
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

// A grandchild that holds our output streams: it is this program again, writing its id and
// sleeping. On Linux it is forked, as a shell's `cmd &` is, so it stays in our process group
// (detached: in a session of its own); the platform layer's children would start in a session of
// their own and end with us, which is not what the tests look at. On Windows the platform layer
// puts it in a job inside ours, the form of the process group there.
void start_grandchild(const std::string& sleep_ms, const std::string& pid_file, bool detached) {
#ifdef _WIN32
    if (detached) {
        fail("detached: no process can leave its job on Windows");
    }
    orv::platform::LaunchSpec launch;
    launch.program = own_program();
    launch.args = {"--steps", "pid", pid_file, "sleep", sleep_ms};
    launch.input = orv::platform::Stdio::Null;
    launch.output = orv::platform::Stdio::Inherit;
    launch.error = orv::platform::Stdio::Inherit;
    auto started = orv::platform::start_process(launch);
    if (!started) {
        fail("cannot start the grandchild: " + started.error().debug());
    }
    // Kept, never destroyed: destroying it would end the grandchild at once.
    new orv::platform::Child(std::move(*started));
#else
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("cannot fork");
    }
    if (pid == 0) {
        if (detached) {
            ::setsid();
        }
        write_file(pid_file, std::to_string(own_pid()) + "\n", false);
        std::this_thread::sleep_for(std::chrono::milliseconds(number(sleep_ms)));
        std::_Exit(0);
    }
#endif
}

// Creates `file` and keeps it open for `ms`, sharing nothing on Windows (delete and rename
// included), as git holds its lock files there.
void hold_file(const std::string& file, long ms) {
#ifdef _WIN32
    const HANDLE held = ::CreateFileW(path_from_utf8(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        fail("cannot hold " + file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::CloseHandle(held);
#else
    std::ofstream held(path_from_utf8(file), std::ios::binary | std::ios::trunc);
    if (!held) {
        fail("cannot hold " + file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

// A grandchild with no standard streams of ours that holds `file` for `hold_ms`: a wait for our
// output cannot tell when it is gone.
void start_holding_grandchild(const std::string& hold_ms, const std::string& file) {
#ifdef _WIN32
    orv::platform::LaunchSpec launch;
    launch.program = own_program();
    launch.args = {"--steps", "hold", file, hold_ms};
    launch.input = orv::platform::Stdio::Null;
    launch.output = orv::platform::Stdio::Null;
    launch.error = orv::platform::Stdio::Null;
    auto started = orv::platform::start_process(launch);
    if (!started) {
        fail("cannot start the grandchild: " + started.error().debug());
    }
    new orv::platform::Child(std::move(*started));  // kept, as for the grandchild step
#else
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("cannot fork");
    }
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) {
            ::dup2(null_fd, fd);
        }
        hold_file(file, number(hold_ms));
        std::_Exit(0);
    }
#endif
}

std::string real_git() {
    auto path = orv::platform::read_env("REAL_GIT");
    if (!path || path->empty()) {
        fail("REAL_GIT is not set");
    }
    return *path;
}

// Runs the real git with `args`, sharing our streams, and gives its exit code. With `become`, on
// Linux, this process turns into git, so its id is git's (as a shell's exec does).
int run_real_git(const std::vector<std::string>& args, bool become) {
    std::vector<std::string> argv = {real_git()};
    argv.insert(argv.end(), args.begin(), args.end());
#ifdef _WIN32
    (void)become;
    orv::platform::LaunchSpec launch;
    launch.program = argv[0];
    launch.args = args;
    launch.input = orv::platform::Stdio::Inherit;
    launch.output = orv::platform::Stdio::Inherit;
    launch.error = orv::platform::Stdio::Inherit;
    auto started = orv::platform::start_process(launch);
    if (!started) {
        fail("cannot start git: " + started.error().debug());
    }
    auto finished = orv::platform::wait_for_exit(*started);
    if (!finished) {
        fail("waiting for git failed: " + finished.error().debug());
    }
    return finished->status.code;
#else
    if (become) {
        std::vector<char*> pointers;
        for (std::string& word : argv) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
        ::execv(argv[0].c_str(), pointers.data());
        fail("cannot exec " + argv[0]);
    }
    return wait_for(spawn_in_our_group(argv));
#endif
}

void copy_input_to_output() {
    char buffer[65536];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        if (got > 0) {
            std::fwrite(buffer, 1, got, stdout);
        }
        if (got < sizeof buffer) {
            break;
        }
    }
    std::fflush(stdout);
}

// The entries of this process's environment block that name `name` (Windows: in any case, as
// Windows compares names).
std::size_t environment_entries(const std::string& name) {
    std::size_t count = 0;
#ifdef _WIN32
    const auto folded = [](std::string text) {
        for (char& c : text) {
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return text;
    };
    for (wchar_t** entry = _wenviron; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = orv::platform::path_to_utf8_lossy(fs::path(*entry));
        count += folded(text).starts_with(folded(name) + "=") ? 1 : 0;
    }
#else
    for (char** entry = environ; *entry != nullptr; ++entry) {
        count += std::string_view(*entry).starts_with(name + "=") ? 1 : 0;
    }
#endif
    return count;
}

void end_by_signal(const std::string& name) {
    std::fflush(nullptr);
    if (name == "TERM") {
        std::raise(SIGTERM);
    }
#ifndef _WIN32
    if (name == "KILL") {
        std::raise(SIGKILL);
    }
#endif
    fail("signal " + name + " did not end the process");
}

// Does `steps`; `run_args` are the arguments this run was started with (for log-args and git).
int do_steps(const std::vector<std::string>& steps, const std::vector<std::string>& run_args) {
    std::vector<std::string> git_args = run_args;
    std::optional<int> git_code;
    std::size_t at = 0;
    const auto next = [&](const std::string& step) -> const std::string& {
        if (at >= steps.size()) {
            fail("step " + step + " needs more words");
        }
        return steps[at++];
    };
    while (at < steps.size()) {
        const std::string step = steps[at++];
        if (step == "out" || step == "err") {
            put(step == "out" ? stdout : stderr, next(step));
        } else if (step == "out-n" || step == "err-n") {
            const long times = number(next(step));
            const std::string& piece = next(step);
            std::string text;
            for (long i = 0; i < times; ++i) {
                text += piece;
            }
            put(step == "out-n" ? stdout : stderr, text);
        } else if (step == "env-count") {
            put(stdout, std::to_string(environment_entries(next(step))) + "\n");
        } else if (step == "show") {
            std::ifstream in(path_from_utf8(next(step)), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            put(stdout, content.str());
        } else if (step == "readlink") {
            std::error_code ec;
            put(stdout, fs::read_symlink(path_from_utf8(next(step)), ec).string() + "\n");
        } else if (step == "exists") {
            std::error_code ec;
            put(stdout, fs::exists(path_from_utf8(next(step)), ec) ? "yes\n" : "no\n");
        } else if (step == "cat") {
            copy_input_to_output();
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(next(step))));
        } else if (step == "exit") {
            std::fflush(nullptr);
            return static_cast<int>(number(next(step)));
        } else if (step == "signal") {
            end_by_signal(next(step));
        } else if (step == "env") {
            const std::string& name = next(step);
            const auto value = orv::platform::read_env(name);
            put(stdout, value ? name + "=" + *value + "\n" : name + " unset\n");
        } else if (step == "args") {
            for (; at < steps.size(); ++at) {
                put(stdout, "[" + steps[at] + "]\n");
            }
        } else if (step == "print-arg") {
            const long n = number(next(step));
            put(stdout,
                n >= 1 && static_cast<std::size_t>(n) <= run_args.size() ? run_args[n - 1] : "");
        } else if (step == "pid" || step == "append-pid") {
            write_file(next(step), std::to_string(own_pid()) + "\n", step == "append-pid");
        } else if (step == "write" || step == "append") {
            const std::string file = next(step);
            write_file(file, next(step), step == "append");
        } else if (step == "log-args") {
            write_file(next(step), joined(run_args) + "\n", true);
        } else if (step == "grandchild-hold") {
            const std::string hold_ms = next(step);
            start_holding_grandchild(hold_ms, next(step));
        } else if (step == "hold") {
            const std::string file = next(step);
            hold_file(file, number(next(step)));
        } else if (step == "grandchild" || step == "detached") {
            const std::string sleep_ms = next(step);
            start_grandchild(sleep_ms, next(step), step == "detached");
        } else if (step == "launch") {
            const long count = number(next(step));
            std::vector<std::string> launched;
            for (long i = 0; i < count; ++i) {
                launched.push_back(next(step));
            }
            launch_through_library(launched);
        } else if (step == "git-arg") {
            git_args.push_back(next(step));
        } else if (step == "git") {
            git_code = run_real_git(git_args, false);
        } else if (step == "exec-git") {
            return run_real_git(git_args, true);
        } else {
            fail("unknown step " + step);
        }
    }
    std::fflush(nullptr);
    return git_code.value_or(0);
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char escaped = line[++i];
            fields.back() += escaped == 't'   ? '\t'
                             : escaped == 'n' ? '\n'
                             : escaped == 'r' ? '\r'
                                              : escaped;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

struct Rule {
    bool whole_argument = false;
    std::string pattern;
    long from = 1;
    long to = 0;
    std::vector<std::string> steps;
};

std::vector<Rule> read_rules(const std::string& file) {
    std::ifstream in(path_from_utf8(file), std::ios::binary);
    if (!in) {
        fail("cannot read the rules " + file);
    }
    std::vector<Rule> rules;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields = split_fields(line);
        if (fields.size() < 4 || (fields[0] != "text" && fields[0] != "arg")) {
            fail("a rule needs a kind, a pattern, a first and a last run: " + line);
        }
        rules.push_back({fields[0] == "arg", fields[1], number(fields[2]), number(fields[3]),
                         std::vector<std::string>(fields.begin() + 4, fields.end())});
    }
    return rules;
}

// How many runs so far (this one included) held `pattern`, kept in a file beside the rules.
long count_run(const std::string& rules_file, std::size_t pattern_index) {
    const fs::path counter = path_from_utf8(rules_file + ".count" + std::to_string(pattern_index));
    long count = 0;
    std::ifstream(counter) >> count;
    ++count;
    std::ofstream(counter, std::ios::trunc) << count;
    return count;
}

bool fits(const Rule& rule, const std::vector<std::string>& args) {
    if (rule.whole_argument) {
        return std::find(args.begin(), args.end(), rule.pattern) != args.end();
    }
    return joined(args).find(rule.pattern) != std::string::npos;
}

int follow_rules(const std::string& rules_file, const std::vector<std::string>& args) {
    const std::vector<Rule> rules = read_rules(rules_file);
    // The run is counted once for each pattern that fits it, whichever rule it ends up following.
    std::vector<long> counts(rules.size(), 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!fits(rules[i], args)) {
            continue;
        }
        std::size_t first = i;
        for (std::size_t j = 0; j < i; ++j) {
            if (rules[j].pattern == rules[i].pattern &&
                rules[j].whole_argument == rules[i].whole_argument) {
                first = j;
                break;
            }
        }
        counts[i] = first == i ? count_run(rules_file, i) : counts[first];
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (counts[i] > 0 && counts[i] >= rule.from && (rule.to == 0 || counts[i] <= rule.to)) {
            return do_steps(rule.steps, args);
        }
    }
    fail("no rule fits \"" + joined(args) + "\"");
}

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

int run(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    if (!args.empty() && args[0] == "--steps") {
        return do_steps(std::vector<std::string>(args.begin() + 1, args.end()), args);
    }
    const std::string name =
        argv.empty() ? "" : orv::platform::path_to_utf8_lossy(path_from_utf8(argv[0]).stem());
    if (auto rules = orv::platform::read_env("ORV_FAKE_" + ascii_upper(name) + "_RULES");
        rules && !rules->empty()) {
        return follow_rules(*rules, args);
    }
    return do_steps(args, args);
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the arguments as UTF-16, not narrowed to the ANSI code page.
int wmain(int argc, wchar_t** argv) {
    for (FILE* stream : {stdin, stdout, stderr}) {
        _setmode(_fileno(stream), _O_BINARY);
    }
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(orv::platform::path_to_utf8_lossy(fs::path(argv[i])));
    }
    return run(args);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
