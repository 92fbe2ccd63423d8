/*
 * Turns a failed check into a GoogleTest failure plus a TestAborted exception, which
 * run_serialised catches so that the program goes on to the next test.
 */
#include "common/harness.hpp"

#include <gtest/gtest.h>

#include "common/test_lock.hpp"

namespace orv::scenario {

void abort_test(const std::string& message, std::source_location where) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << message;
    throw TestAborted{};
}

void abort_test_compare(const std::string& message, const std::string& left,
                        const std::string& right, std::source_location where) {
    abort_test(message + "\n  left: " + left + "\n right: " + right, where);
}

void run_serialised(const std::vector<std::string>& lock_names, const std::function<void()>& body) {
    // Declared outside the try block, so the locks are still held while an abort unwinds the
    // body's own objects.
    TestLock lock(lock_names);
    try {
        body();
    } catch (const TestAborted&) {
        // The failure is already recorded; the abort only had to unwind the body.
    }
}

int run_tests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Words "a" and "b" give "*a*:*b*", where the colon means "or"; with no words, a
    // --gtest_filter flag stays in force.
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        filter += filter.empty() ? "" : ":";
        filter += "*" + std::string(argv[i]) + "*";
    }
    if (!filter.empty()) {
        GTEST_FLAG_SET(filter, filter);
    }
    return RUN_ALL_TESTS() == 0 ? 0 : 101;
}

}  // namespace orv::scenario
