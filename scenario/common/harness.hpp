#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <vector>

// The thin layer between GoogleTest and the scenario: aborting a test with a message, running a
// body under named test locks, and the program entry with its exit statuses.
namespace orv::scenario {

// Thrown by abort_test to unwind the test body after the failure has been recorded.
struct TestAborted {};

// Records a failure carrying `message` verbatim at the caller's source position, then ends the
// running test at once; clean-up still runs while the abort unwinds.
[[noreturn]] void abort_test(const std::string& message,
                             std::source_location where = std::source_location::current());

// Like abort_test, with the two compared values added to the report.
[[noreturn]] void abort_test_compare(const std::string& message, const std::string& left,
                                     const std::string& right,
                                     std::source_location where = std::source_location::current());

// Runs `body` while holding the test locks of `lock_names`; an abort ends the body, not the
// program.
void run_serialised(const std::vector<std::string>& lock_names, const std::function<void()>& body);

// Program entry: the command line is GoogleTest's, plus bare words that select the tests whose
// full name contains one of them (so "sync_post_commit_updates_remote" selects that test).
// Returns 0 when every selected test passed, 101 otherwise.
int run_tests(int argc, char** argv);

}  // namespace orv::scenario
