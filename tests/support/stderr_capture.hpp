#pragma once

// Catches what is written to standard error, by this process and by the children it starts, for
// tests that pin the library's warning and progress lines.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orv::testing {

// From construction until text() (or the end of its life), file descriptor 2 is a private file.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
            ADD_FAILURE() << "standard error cannot be captured";
        }
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts standard error back and returns everything written to it meanwhile.
    std::string text() {
        restore();
        std::string captured;
        if (file_ == nullptr) {
            return captured;
        }
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            captured.append(buffer, n);
        }
        return captured;
    }

  private:
    void restore() {
        if (saved_ < 0) {
            return;
        }
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace orv::testing
