#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orv::scenario {

// A process-wide lock per name: two tests that hold a lock of the same name never run at the same
// time, whichever harness threads run them. Locks of several names are taken in one fixed order,
// so two tests naming the same set cannot deadlock.
class TestLock {
  public:
    explicit TestLock(std::vector<std::string> names);
    ~TestLock();
    TestLock(const TestLock&) = delete;
    TestLock& operator=(const TestLock&) = delete;

  private:
    std::vector<std::mutex*> held_;
};

}  // namespace orv::scenario
