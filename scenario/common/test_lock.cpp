/*
 * Keeps one mutex for each name, created on first use and kept for the rest of the process, and
 * holds a set of them for an object's lifetime.
 */
#include "common/test_lock.hpp"

#include <algorithm>
#include <map>
#include <memory>

namespace orv::scenario {
namespace {

std::mutex& lock_named(const std::string& name) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[name];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

}  // namespace

TestLock::TestLock(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    // A std::mutex is not recursive, so a repeated name would lock one this thread already holds.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& name : names) {
        std::mutex& m = lock_named(name);
        m.lock();
        held_.push_back(&m);
    }
}

TestLock::~TestLock() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        (*it)->unlock();
    }
}

}  // namespace orv::scenario
