// Bytes passed from one thread (the producer) to another (the consumer)
// through one slot under a lock. Buffers change hands by swap, so a steady
// flow neither allocates nor copies through the slot; the only copy is an
// append() by a producer whose bytes live in someone else's buffer.
//
// Bounded: a producer that give()s whole buffers waits while the slot is
// full, so at most three buffers are in play (the producer's, the slot's and
// the consumer's). What append() adds is bounded by the caller (the credit it
// granted its peer).
//
// Wake-ups: a side that found nothing to do is marked waiting, and the other
// side's next call that changes that returns true: the caller then posts the
// waiting side's work to its thread. So each side is woken once per wait.
#pragma once

#include <cstddef>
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

    // Producer. Appends a copy; true when the consumer must be woken.
    bool append(const char* data, std::size_t n);
    // Puts the filled `buffer` in the slot and hands back the slot's empty one
    // (with its capacity) in it. False when the slot still holds bytes: the
    // producer keeps `buffer` and waits to be woken. `wakeConsumer` as for append.
    bool give(Buffer& buffer, bool& wakeConsumer);
    // Nothing follows what is in the slot. True when the consumer must be woken.
    bool end();

    // Consumer. `buffer` is emptied (the consumer is done with it) and goes to
    // the slot for the producer's next bytes; it comes back with the slot's
    // bytes (Bytes). Nothing marks
    // the consumer waiting; Ended means all bytes were taken and end() came.
    // `wakeProducer` is set when the producer waited for the slot.
    Take take(Buffer& buffer, bool& wakeProducer);

    // Bytes in the slot (for bounds and tests).
    std::size_t size() const;
    // Drops the bytes and ends both sides' waits without waking anyone.
    void clear();

private:
    mutable std::mutex mutex_;
    Buffer slot_;
    bool ended_ = false;
    bool producerWaiting_ = false;
    bool consumerWaiting_ = true;  // it has not looked yet
};

}  // namespace tandem::tunnel
