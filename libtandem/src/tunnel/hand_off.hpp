// Bytes passed from one thread (the producer) to another (the consumer)
// through a short queue of buffers under a lock. Buffers change hands by
// move: the producer fills one taken from the pool and gives it whole, the
// consumer gives back to the pool each one it is done with. So a steady flow
// neither allocates nor copies through the queue, and a side that waits for
// bytes holds no buffer; the only copy is an append() by a producer whose
// bytes live in someone else's buffer.
//
// Bounded: a producer that give()s whole buffers waits while the queue holds
// its capacity, so at most that much plus the two buffers in hand are in
// play. What append() adds is bounded by the caller (the credit it granted
// its peer). The queue is deep enough that neither side has to wait for the
// other to be scheduled after every buffer.
//
// Wake-ups: a side that found nothing to do is marked waiting, and the other
// side's next call that changes that returns true: the caller then posts the
// waiting side's work to its thread. So each side is woken once per wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tunnel/buffer_pool.hpp"

namespace tandem::tunnel {

class HandOff {
public:
    using Buffer = BufferPool::Buffer;
    enum class Take { Bytes, Nothing, Ended };

    // `capacity`: the bytes that give() lets wait (one buffer always fits).
    // Buffers come from and go back to `pool`.
    explicit HandOff(std::size_t capacity = SIZE_MAX, BufferPool& pool = BufferPool::shared())
        : capacity_(capacity), pool_(pool) {}
    ~HandOff();
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    // Producer. Appends a copy to the newest waiting bytes, in buffers of the
    // pool's size; true when the consumer must be woken.
    bool append(const char* data, std::size_t n);
    // Queues the filled `buffer` and leaves it without storage (the producer
    // takes the next one from the pool when it has bytes). False when the
    // queue is full: the producer keeps `buffer` and waits to be woken.
    // `wakeConsumer` as for append.
    bool give(Buffer& buffer, bool& wakeConsumer);
    // Nothing follows what is queued. True when the consumer must be woken.
    bool end();

    // Consumer. `buffer` (the consumer is done with it) goes back to the
    // pool; it comes back with the oldest waiting bytes (Bytes), else without
    // storage. Nothing marks the consumer waiting; Ended means all bytes were
    // taken and end() came. `wakeProducer` is set when the producer waited
    // for room.
    Take take(Buffer& buffer, bool& wakeProducer);
    // As take(), but appends every waiting buffer to `into` at once (one
    // gathered write for all of them); `into` keeps nothing of its own here.
    Take takeAll(std::deque<Buffer>& into, bool& wakeProducer);

    // Bytes waiting (for bounds and tests).
    std::size_t size() const;
    // Drops the bytes and ends both sides' waits without waking anyone.
    // What the two sides hold stays theirs.
    void clear();

private:
    mutable std::mutex mutex_;
    const std::size_t capacity_;
    BufferPool& pool_;
    std::deque<Buffer> queue_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    bool producerWaiting_ = false;
    bool consumerWaiting_ = true;  // it has not looked yet
};

}  // namespace tandem::tunnel
