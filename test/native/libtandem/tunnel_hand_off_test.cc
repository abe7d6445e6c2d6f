// The hand-off between a pipe's two threads: bounded, each side woken once
// per wait, bytes in order, nothing lost across an end.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "tunnel/hand_off.hpp"

namespace {

using tandem::tunnel::HandOff;
using Take = HandOff::Take;

HandOff::Buffer bytes(const std::string& s) { return HandOff::Buffer(s.begin(), s.end()); }
std::string text(const HandOff::Buffer& b) { return std::string(b.begin(), b.end()); }

TEST(HandOffTest, GivenBuffersRotateAndAFullQueueHoldsTheProducerBack) {
    HandOff h(4);  // room for one of the buffers below
    bool wakeConsumer = false, wakeProducer = false;
    HandOff::Buffer produced = bytes("one"), consumed;
    // The consumer has not looked yet: the first bytes wake it.
    ASSERT_TRUE(h.give(produced, wakeConsumer));
    EXPECT_TRUE(wakeConsumer);
    EXPECT_TRUE(produced.empty());

    // The queue is full: the next buffer stays with the producer, which waits.
    produced = bytes("two");
    EXPECT_FALSE(h.give(produced, wakeConsumer));
    EXPECT_EQ("two", text(produced));
    EXPECT_EQ(3u, h.size());

    // Taking makes room and wakes the waiting producer, once.
    ASSERT_EQ(Take::Bytes, h.take(consumed, wakeProducer));
    EXPECT_EQ("one", text(consumed));
    EXPECT_TRUE(wakeProducer);
    ASSERT_TRUE(h.give(produced, wakeConsumer));
    EXPECT_FALSE(wakeConsumer) << "the consumer did not wait";
    ASSERT_EQ(Take::Bytes, h.take(consumed, wakeProducer));
    EXPECT_EQ("two", text(consumed));
    EXPECT_FALSE(wakeProducer) << "the producer did not wait this time";

    // An empty queue marks the consumer waiting; only then is it woken.
    EXPECT_EQ(Take::Nothing, h.take(consumed, wakeProducer));
    EXPECT_TRUE(consumed.empty()) << "what the consumer was done with is not offered again";
    produced = bytes("three");
    ASSERT_TRUE(h.give(produced, wakeConsumer));
    EXPECT_TRUE(wakeConsumer);
}

TEST(HandOffTest, AppendedBytesGatherInOrderAndTheEndComesAfterThem) {
    HandOff h;
    bool wake = false;
    HandOff::Buffer out;
    EXPECT_TRUE(h.append("ab", 2)) << "the consumer has not looked yet";
    EXPECT_FALSE(h.append("cd", 2)) << "woken already";
    EXPECT_FALSE(h.end());
    ASSERT_EQ(Take::Bytes, h.take(out, wake));
    EXPECT_EQ("abcd", text(out));
    EXPECT_EQ(Take::Ended, h.take(out, wake));
    EXPECT_FALSE(h.append("late", 4));
    EXPECT_EQ(Take::Ended, h.take(out, wake));
}

TEST(HandOffTest, AppendsBeyondOneBufferAreTakenAllAtOnceInOrder) {
    tandem::tunnel::BufferPool pool;
    HandOff h(SIZE_MAX, pool);
    bool wake = false;
    // More than two of the pool's buffers, in pieces that straddle their edges.
    std::string sent;
    for (int i = 0; sent.size() < 2 * tandem::tunnel::BufferPool::kBufferSize + 1000; ++i) {
        const std::string piece(1000 + i % 7, static_cast<char>('a' + i % 26));
        h.append(piece.data(), piece.size());
        sent += piece;
    }
    std::deque<HandOff::Buffer> all;
    ASSERT_EQ(Take::Bytes, h.takeAll(all, wake));
    EXPECT_EQ(3u, all.size()) << "appends fill buffers of the pool's size, not one that grows";
    std::string got;
    for (const auto& b : all) {
        EXPECT_LE(b.capacity(), tandem::tunnel::BufferPool::kBufferSize);
        got += text(b);
    }
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(0u, h.size());
    EXPECT_EQ(3u, pool.out()) << "the consumer holds them until written";
    for (auto& b : all) pool.give(b);
    EXPECT_EQ(0u, pool.out());

    // Nothing waits: the consumer is marked waiting and the next append wakes it.
    EXPECT_EQ(Take::Nothing, h.takeAll(all, wake));
    EXPECT_TRUE(h.append("x", 1));
}

TEST(HandOffTest, AnEndWakesAConsumerThatWaits) {
    HandOff h;
    bool wake = false;
    HandOff::Buffer out;
    EXPECT_EQ(Take::Nothing, h.take(out, wake));
    EXPECT_TRUE(h.end());
    EXPECT_EQ(Take::Ended, h.take(out, wake));
}

TEST(HandOffTest, ClearDropsTheBytesAndWakesNobody) {
    HandOff h(4);
    bool wake = false;
    HandOff::Buffer b = bytes("held"), out;
    ASSERT_TRUE(h.give(b, wake));
    b = bytes("more");
    ASSERT_FALSE(h.give(b, wake));
    h.clear();
    EXPECT_EQ(0u, h.size());
    EXPECT_EQ(Take::Nothing, h.take(out, wake));
    EXPECT_FALSE(wake);
}

}  // namespace
