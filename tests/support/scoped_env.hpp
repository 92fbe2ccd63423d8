#pragma once

// Scoped changes to this process's environment: each puts back what it changed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <orv/platform/env.hpp>

namespace orv::testing {

// A value the environment can hold that is not text: bytes that are not UTF-8 on Linux, an
// unpaired surrogate on Windows, whose environment is UTF-16.
struct NotText {};
inline constexpr NotText kNotText;

// Gives `name` a value that is not text (see NotText); false when it could not be set.
bool set_env_not_text(const std::string& name);

// Sets (or, with nullopt, removes) one environment variable and puts back its earlier raw value.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        remember_old();
        if (value) {
            EXPECT_TRUE(platform::set_env(name_, *value).has_value());
        } else {
            EXPECT_TRUE(platform::remove_env(name_).has_value());
        }
    }
    ScopedEnv(std::string name, NotText) : name_(std::move(name)) {
        remember_old();
        EXPECT_TRUE(set_env_not_text(name_));
    }
    ~ScopedEnv() {
        if (old_) {
            (void)platform::set_env(name_, *old_);
        } else {
            (void)platform::remove_env(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void remember_old() {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = std::string(old);
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace orv::testing
