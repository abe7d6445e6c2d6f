// The buffers that carry a tunnel's plaintext between its sockets and the
// session: taken when bytes arrive and given back once they are passed on,
// so that an idle stream holds none, and reused so that a busy one neither
// allocates nor faults in fresh pages for every read.
//
// One pool serves every thread: a buffer is filled on one thread and emptied
// on another, so a pool per thread would only fill up on the consumers' side.
// Taking and giving cost a short lock once per buffer, not per byte.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/default_init_allocator.hpp"

namespace tandem::tunnel {

class BufferPool {
public:
    using Buffer = std::vector<char, DefaultInitAllocator<char>>;
    static constexpr std::size_t kBufferSize = 64 * 1024;

    // Never destroyed: buffers come back from any thread until the process exits.
    static BufferPool& shared();

    // Keeps at most `keep` buffers for reuse; more are freed as they come back.
    explicit BufferPool(std::size_t keep = 32) : keep_(keep) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // An empty buffer with room for at least `n` bytes; one of the pool's when
    // n <= kBufferSize, else a new one of its own size.
    Buffer take(std::size_t n = kBufferSize);
    // Takes `b` back (any buffer; only the pool's size is kept) and leaves it
    // without storage.
    void give(Buffer& b);

    // `b`, owned by whoever holds the result (bytes lent from it keep it),
    // and given back when the last of them lets go. The pool must outlive them.
    std::shared_ptr<Buffer> share(Buffer&& b);

    // Buffers of the pool's size taken and not given back (for tests).
    std::size_t out() const;
    // Buffers waiting for reuse.
    std::size_t kept() const;

private:
    mutable std::mutex mutex_;
    const std::size_t keep_;
    std::vector<Buffer> free_;
    std::size_t out_ = 0;
};

}  // namespace tandem::tunnel
