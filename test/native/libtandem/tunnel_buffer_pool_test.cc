// The pool of a tunnel's buffers: storage comes back for reuse, within its
// bound, and a buffer that was given back is no longer its holder's.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tunnel/buffer_pool.hpp"

namespace {

using tandem::tunnel::BufferPool;

TEST(BufferPoolTest, GivenStorageIsTakenAgainAndTheHolderKeepsNone) {
    BufferPool pool(2);
    BufferPool::Buffer a = pool.take(100);
    EXPECT_EQ(BufferPool::kBufferSize, a.capacity());
    EXPECT_TRUE(a.empty());
    a.resize(10);
    const char* storage = a.data();
    EXPECT_EQ(1u, pool.out());

    pool.give(a);
    EXPECT_EQ(0u, a.capacity()) << "the giver must not keep what the pool may hand to someone else";
    EXPECT_EQ(0u, pool.out());
    BufferPool::Buffer b = pool.take();
    EXPECT_EQ(storage, b.data()) << "a steady flow reuses its buffers";
    EXPECT_TRUE(b.empty()) << "what the last holder left is gone";
}

TEST(BufferPoolTest, KeepsOnlyItsSizeAndOnlyUpToItsBound) {
    BufferPool pool(2);
    std::vector<BufferPool::Buffer> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(pool.take());
    BufferPool::Buffer large = pool.take(BufferPool::kBufferSize + 1);
    EXPECT_GT(large.capacity(), BufferPool::kBufferSize);
    BufferPool::Buffer foreign(10, 'x');
    EXPECT_EQ(4u, pool.out()) << "only the pool's own size is counted";

    pool.give(large);
    pool.give(foreign);
    EXPECT_EQ(0u, pool.kept());
    EXPECT_EQ(0u, foreign.capacity());
    for (auto& b : taken) pool.give(b);
    EXPECT_EQ(2u, pool.kept());
    EXPECT_EQ(0u, pool.out());
}

TEST(BufferPoolTest, BuffersCrossThreadsBothWays) {
    BufferPool pool(8);
    // Each thread takes, fills and gives back; under ThreadSanitizer this
    // shows whether one buffer ever has two holders.
    auto work = [&pool](char mark) {
        for (int i = 0; i < 2000; ++i) {
            BufferPool::Buffer b = pool.take();
            b.resize(64);
            for (char& c : b) c = mark;
            for (char c : b) ASSERT_EQ(mark, c);
            pool.give(b);
        }
    };
    std::thread t1(work, 'a'), t2(work, 'b');
    t1.join();
    t2.join();
    EXPECT_EQ(0u, pool.out());
    EXPECT_LE(pool.kept(), 8u);
}

}  // namespace
