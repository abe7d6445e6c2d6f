// Every test starts from a fresh fake and ends with nothing misused and
// nothing left unfreed.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tandem.hpp"

class FakeTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override {
        EXPECT_THAT(fake::errors(), ::testing::IsEmpty());
        EXPECT_THAT(fake::unfreed(), ::testing::IsEmpty());
    }
};

// The calls to the given functions, in order.
inline std::vector<std::string> only(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : fake::names())
        for (const std::string& wanted : names)
            if (name == wanted) out.push_back(name);
    return out;
}
