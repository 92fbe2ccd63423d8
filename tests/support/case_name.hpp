#pragma once

// The cases of a table a TEST_P runs one at a time, so each can be run alone: a case is a struct
// whose `name` member names it in GoogleTest's list and in CTest's,
//   INSTANTIATE_TEST_SUITE_P(Prefix, SomeTest, ::testing::ValuesIn(cases()), CaseName());
// and a PrintTo beside the struct prints that name instead of the struct's bytes.

#include <gtest/gtest.h>

#include <string>

namespace orv::testing {

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace orv::testing
