#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// What a command says and how it ends: its lines, each on standard output or standard error in
// the order said, and the program's exit status. A command collects its result first and then
// renders it, as text for people or as JSON for scripts, into one of these; only print() writes.
namespace orv::cli {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;  // the message is on standard error
inline constexpr int kUsage = 2;
inline constexpr int kNotSynced = 3;  // committed, but the data has not left the machine
inline constexpr int kInterrupted = 130;

// How the person asked for output: set from the command line once it is parsed.
struct Options {
    bool quiet = false;    // -q: only what was asked for, and errors
    bool verbose = false;  // -v: every agent's details; git's own words with a failure
    bool json = false;     // --json: one JSON object on standard output
    bool colour = false;   // standard output gets colour (a terminal, and nobody said no)
};

enum class Stream { Out, Err };

struct Said {
    Stream stream = Stream::Out;
    std::string text;  // whole lines, each ending in "\n"
    bool operator==(const Said&) const = default;
};

struct Report {
    std::vector<Said> said;
    int code = kDone;

    // A line on standard output ("\n" is added).
    void line(std::string_view text);
    // Text on standard output as given (lines already ended).
    void out(std::string_view text);
    // "orv: <message>" on standard error, with every secret taken out and git's closing newline
    // trimmed, and the exit status it ends with.
    void fail(std::string_view message, int status = kFailed);
    // Text on standard error that does not change how the command ends (a warning), as given.
    void note(std::string_view text);
    // The lines said on one stream, joined.
    std::string text_on(Stream stream) const;
};

// Why a command could not collect its result at all (an unknown agent, no git, a failure of the
// library), or why the line asked for nothing it could do (a usage error): one message, said as
// a failure, and a word for scripts (the README's table of error codes).
struct Failure {
    std::string message;
    std::string code = "failed";
    int status = kFailed;
    // A usage error's: the command's usage line(s), and the command `orv help` tells more of
    // ("commit", "sync enable"; empty for the program itself).
    std::string usage = {};
    std::string command = {};
};

// The failure as text on standard error, or with --json as one object on standard output:
// {"schema": 1, "error": {"code", "message"[, "usage"]}}. Either way secrets are taken out.
Report failed(const Failure& failure, const Options& options);

// One JSON object for scripts, on standard output, two-space indented.
Report json_report(const nlohmann::ordered_json& json, int status);

// Members every --json output begins with.
nlohmann::ordered_json json_head();

// Writes the report to the program's streams, in order; returns its exit status.
int print(const Report& report);

}  // namespace orv::cli
