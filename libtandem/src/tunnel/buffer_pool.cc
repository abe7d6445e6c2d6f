/*
 * Lends out 64 KiB buffers and keeps returned ones for reuse, under one mutex. take() prefers a
 * kept buffer, give() brings one back, and share() ties that return to the last shared_ptr holder.
 */
#include "tunnel/buffer_pool.hpp"

namespace tandem::tunnel {

BufferPool& BufferPool::shared() {
    static BufferPool* pool = new BufferPool();
    return *pool;
}

BufferPool::Buffer BufferPool::take(std::size_t n) {
    Buffer b;
    // An oversized buffer is not counted in out_, and give() later frees it because its capacity
    // differs.
    if (n > kBufferSize) {
        b.reserve(n);
        return b;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++out_;
        if (!free_.empty()) {
            b = std::move(free_.back());
            free_.pop_back();
            return b;
        }
    }
    b.reserve(kBufferSize);
    return b;
}

void BufferPool::give(Buffer& b) {
    Buffer mine = std::move(b);
    b = Buffer();
    if (mine.capacity() != kBufferSize) return;
    mine.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_) --out_;
    // Freed outside the lock when the pool is full.
    if (free_.size() < keep_) free_.push_back(std::move(mine));
}

std::shared_ptr<BufferPool::Buffer> BufferPool::share(Buffer&& b) {
    struct Shared {
        Shared(Buffer&& b, BufferPool* p) : buffer(std::move(b)), pool(p) {}
        ~Shared() { pool->give(buffer); }
        Buffer buffer;
        BufferPool* pool;
    };
    auto shared = std::make_shared<Shared>(std::move(b), this);
    b = Buffer();
    // The aliasing pointer exposes just the buffer but owns the whole Shared, whose destructor
    // gives it back.
    return std::shared_ptr<Buffer>(shared, &shared->buffer);
}

std::size_t BufferPool::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::size_t BufferPool::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

}  // namespace tandem::tunnel
