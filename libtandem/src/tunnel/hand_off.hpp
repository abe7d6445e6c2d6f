// Bytes passed from one thread (the producer) to another (the consumer)
// through a short queue of buffers under a lock. Buffers change hands by
// move and come back empty as spares, so a steady flow neither allocates nor
// copies through the queue; the only copy is an append() by a producer whose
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

namespace tandem::tunnel {

// Leaves new elements uninitialised, so that sizing a read buffer costs nothing.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

class HandOff {
public:
    using Buffer = std::vector<char, DefaultInitAllocator<char>>;
    enum class Take { Bytes, Nothing, Ended };

    // `capacity`: the bytes that give() lets wait (one buffer always fits).
    explicit HandOff(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}

    // Producer. Appends a copy to the newest waiting bytes; true when the
    // consumer must be woken.
    bool append(const char* data, std::size_t n);
    // Queues the filled `buffer` and hands back an empty spare (with the
    // capacity of one the consumer finished) in it. False when the queue is
    // full: the producer keeps `buffer` and waits to be woken. `wakeConsumer`
    // as for append.
    bool give(Buffer& buffer, bool& wakeConsumer);
    // Nothing follows what is queued. True when the consumer must be woken.
    bool end();

    // Consumer. `buffer` is emptied (the consumer is done with it) and kept
    // as a spare; it comes back with the oldest waiting bytes (Bytes).
    // Nothing marks the consumer waiting; Ended means all bytes were taken
    // and end() came. `wakeProducer` is set when the producer waited for room.
    Take take(Buffer& buffer, bool& wakeProducer);

    // Bytes waiting (for bounds and tests).
    std::size_t size() const;
    // Drops the bytes and ends both sides' waits without waking anyone.
    void clear();

private:
    static constexpr std::size_t kSpares = 2;

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<Buffer> queue_;
    std::size_t bytes_ = 0;
    std::vector<Buffer> spares_;
    bool ended_ = false;
    bool producerWaiting_ = false;
    bool consumerWaiting_ = true;  // it has not looked yet
};

}  // namespace tandem::tunnel
