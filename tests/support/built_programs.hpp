#pragma once

// Where this build put the programs and files the cases start or read. The build writes their
// places into a source file of its own (tests/support/CMakeLists.txt) rather than into every test
// file's compile flags: the test files then compile alike in every clone and build directory, and
// a compiler cache shared between them hits.

#include <string>

namespace orv::testing {

// The writer program (tests/programs/writer.cpp).
std::string writer_program();
// The test child (tests/programs/test_child.cpp), also the stand-in for programs on a search path.
std::string test_child_program();
// The end-to-end scenario program (scenario/sync_post_commit.cpp).
std::string scenario_program();

// The orv program, its bash completion and its man page: "" where this build made none (no
// command line; a cross build, which cannot run the program to write its man page).
std::string cli_program();
std::string bash_completion_file();
std::string man_page_file();

// This build's directory and the cmake that configured it: the install test installs this very
// build into a prefix of its own.
std::string build_dir();
std::string cmake_command();

}  // namespace orv::testing
