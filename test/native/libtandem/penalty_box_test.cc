#include <gtest/gtest.h>

#include "daemon_support/penalty_box.hpp"

using tandem::daemon::PenaltyBox;
using namespace std::chrono_literals;

namespace {

const PenaltyBox::Clock::time_point t0{};

TEST(PenaltyBox, AFewFailuresAreFreeThenTheWaitDoubles) {
    PenaltyBox box;
    for (int i = 1; i <= 5; ++i) {
        box.failed("a", {}, t0);
        EXPECT_FALSE(box.shutOut("a", {}, t0)) << i;
    }
    for (int i = 6; i <= 10; ++i) {
        auto now = t0 + (i - 6) * 1ms;
        box.failed("a", {}, now);
        EXPECT_TRUE(box.shutOut("a", {}, now)) << i;
    }
    // Ten failures in a moment: 0.1 s at the sixth, doubling to 1.6 s at the tenth.
    EXPECT_TRUE(box.shutOut("a", {}, t0 + 1500ms));
    EXPECT_FALSE(box.shutOut("a", {}, t0 + 1700ms));
    EXPECT_FALSE(box.shutOut("b", {}, t0));  // others are untouched
}

TEST(PenaltyBox, GuessingAtFullSpeedGetsAtMostATrickle) {
    // A guesser that tries again the moment it may: count its failures in a minute.
    PenaltyBox box;
    int failures = 0;
    for (auto now = t0; now < t0 + 60s; now += 1ms) {
        if (box.shutOut("g", {}, now)) continue;
        box.failed("g", {}, now);
        ++failures;
    }
    EXPECT_LT(failures, 40);  // a handful, then a trickle
}

TEST(PenaltyBox, TheScoreDecaysSoAnOccasionalTypoNeverWaits) {
    PenaltyBox box;
    for (int i = 0; i < 100; ++i) {
        auto now = t0 + i * 60s;
        box.failed("typo", {}, now);
        EXPECT_FALSE(box.shutOut("typo", {}, now)) << i;
    }
}

TEST(PenaltyBox, RepeatedFailuresAreSummarisedOncePerInterval) {
    PenaltyBox box;
    auto first = box.failed("s", {}, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(1u, first->failures);
    int lines = 1;
    for (int i = 1; i < 50; ++i)
        if (box.failed("s", {}, t0 + i * 100ms)) ++lines;
    EXPECT_EQ(1, lines);  // all within the first 10 s
    auto next = box.failed("s", {}, t0 + 11s);
    ASSERT_TRUE(next);
    EXPECT_EQ(50u, next->failures);
    EXPECT_GT(next->shutOut.count(), 0);
}

TEST(PenaltyBox, TracksABoundedNumberOfSourcesAndIPv6ByItsSlash64) {
    PenaltyBox::Limits limits;
    limits.maxSources = 8;
    PenaltyBox box(limits);
    for (int i = 0; i < 100; ++i) box.failed("10.0.0." + std::to_string(i), {}, t0);
    EXPECT_EQ(8u, box.tracked());
    EXPECT_EQ(PenaltyBox::sourceOf("2001:db8:1:2:aaaa::1"), PenaltyBox::sourceOf("2001:db8:1:2:bbbb::2"));
    EXPECT_NE(PenaltyBox::sourceOf("2001:db8:1:2::1"), PenaltyBox::sourceOf("2001:db8:1:3::1"));
    EXPECT_EQ("192.0.2.1", PenaltyBox::sourceOf("192.0.2.1"));
}

// Each address of a /24 brings no handful of free guesses of its own: past
// the prefix's allowance every address of it waits, one of another prefix not.
TEST(PenaltyBox, FailuresAddUpByPrefix) {
    PenaltyBox box;
    const std::string prefix = PenaltyBox::prefixOf("10.1.2.3");
    EXPECT_EQ("10.1.2.0/24", prefix);
    EXPECT_EQ(prefix, PenaltyBox::prefixOf("10.1.2.250"));
    EXPECT_EQ("10.1.0.0/16", PenaltyBox::prefixOf("10.1.2.3", 16));
    EXPECT_EQ(PenaltyBox::sourceOf("2001:db8:1:2::9"), PenaltyBox::prefixOf("2001:db8:1:2::1"));
    int checked = 0;
    for (int i = 1; i <= 200; ++i) {
        const std::string address = "10.1.2." + std::to_string(i);
        if (box.shutOut(address, prefix, t0)) continue;
        ++checked;
        box.failed(address, prefix, t0);
    }
    // One failure per address: none of them is past its own allowance.
    EXPECT_LE(checked, 21);
    EXPECT_TRUE(box.shutOut("10.1.2.201", prefix, t0));
    EXPECT_FALSE(box.shutOut("10.1.3.1", PenaltyBox::prefixOf("10.1.3.1"), t0));
    // Without the prefix, as before: each address on its own.
    EXPECT_FALSE(box.shutOut("10.1.2.201", {}, t0));
}

}  // namespace
