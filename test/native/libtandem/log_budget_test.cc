// Lines an outside party triggers: a burst passes, a flood is held back and
// counted in the next line that passes.
#include <gtest/gtest.h>

#include "daemon_support/log_budget.hpp"

namespace {

using tandem::daemon::LogBudget;
using namespace std::chrono_literals;

TEST(LogBudget, ABurstPassesAFloodIsHeldBackAndCountedInTheNextLine) {
    LogBudget budget(3, 100ms);
    const auto t0 = LogBudget::Clock::now();
    int passed = 0;
    for (int i = 0; i < 1000; ++i) passed += !budget.pass("line", t0).empty();
    EXPECT_EQ(passed, 3);
    // One more each interval, saying how many it held back.
    EXPECT_EQ(budget.pass("line", t0 + 50ms), "");
    EXPECT_EQ(budget.pass("line", t0 + 100ms), "line (998 such lines held back before this one)");
    EXPECT_EQ(budget.pass("line", t0 + 110ms), "");
    EXPECT_EQ(budget.pass("next", t0 + 200ms), "next (1 such line held back before this one)");
    // A long quiet refills no more than the burst.
    passed = 0;
    for (int i = 0; i < 10; ++i) passed += !budget.pass("line", t0 + 1h).empty();
    EXPECT_EQ(passed, 3);
}

}  // namespace
