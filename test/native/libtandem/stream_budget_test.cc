#include <gtest/gtest.h>

#include <vector>

#include "session/stream_budget.hpp"

using tandem::session::StreamBudget;

namespace {

constexpr std::size_t KiB = 1024;

TEST(StreamBudget, StreamsStartSmallAndASessionStopsAtItsShare) {
    auto budget = StreamBudget::create({1024 * KiB, 256 * KiB, 64 * KiB});
    std::vector<std::unique_ptr<StreamBudget::Reservation>> held;
    for (int i = 0; i < 4; ++i) {
        auto r = budget->reserve(1, 1024 * KiB);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(64 * KiB, r->bytes());
        held.push_back(std::move(r));
    }
    EXPECT_FALSE(budget->reserve(1, 1024 * KiB));  // its share is full
    EXPECT_TRUE(budget->reserve(2, 1024 * KiB));   // another session is not
    EXPECT_EQ(256 * KiB, budget->usedBy(1));
    held.pop_back();
    EXPECT_EQ(192 * KiB, budget->usedBy(1));
    EXPECT_TRUE(budget->reserve(1, 16 * KiB));  // a smaller window than the initial one, when asked
}

TEST(StreamBudget, AWindowGrowsOnlyWhileTheShareAndTheTotalHaveRoom) {
    auto budget = StreamBudget::create({256 * KiB, 192 * KiB, 64 * KiB});
    auto a = budget->reserve(1, 1024 * KiB);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->grow(64 * KiB));
    EXPECT_FALSE(a->grow(128 * KiB));  // past the session's share
    EXPECT_TRUE(a->grow(64 * KiB));
    EXPECT_EQ(192 * KiB, a->bytes());
    auto b = budget->reserve(2, 1024 * KiB);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->grow(64 * KiB));  // past the total
    EXPECT_FALSE(budget->reserve(3, 1024 * KiB));
    a.reset();
    EXPECT_EQ(64 * KiB, budget->used());
    EXPECT_TRUE(budget->reserve(3, 1024 * KiB));
}

TEST(StreamBudget, AReservationOutlivingItsBudgetIsHarmless) {
    auto budget = StreamBudget::create({});
    auto r = budget->reserve(1, 1024 * KiB);
    budget.reset();
    EXPECT_FALSE(r->grow(1));
    r.reset();
}

}  // namespace
