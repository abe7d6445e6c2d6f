/*
 * Queues bytes between a producer and a consumer thread, with one mutex guarding the queue, the
 * byte count and the flags. append() and give() add at the back, take() and takeAll() remove from
 * the front. A side that finds no bytes or no room sets its waiting flag; the other side's call
 * that changes this clears the flag and reports it.
 */
#include "tunnel/hand_off.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tandem::tunnel {

HandOff::~HandOff() { clear(); }

bool HandOff::append(const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || n == 0) return false;
    bytes_ += n;
    while (n > 0) {
        // With 64 KiB buffers, 100,000 bytes into an empty queue put 65,536 in one buffer and
        // 34,464 in a second, which the next append() tops up first.
        if (queue_.empty() || queue_.back().size() == queue_.back().capacity()) queue_.push_back(pool_.take());
        // resize() leaves the new bytes uninitialised; an insert() through the
        // allocator would copy byte by byte instead of as one block.
        Buffer& back = queue_.back();
        const std::size_t at = back.size();
        const std::size_t k = std::min(n, back.capacity() - at);
        back.resize(at + k);
        std::memcpy(back.data() + at, data, k);
        data += k;
        n -= k;
    }
    return std::exchange(consumerWaiting_, false);
}

bool HandOff::give(Buffer& buffer, bool& wakeConsumer) {
    std::unique_lock<std::mutex> lock(mutex_);
    wakeConsumer = false;
    // After end() the bytes are dropped, yet the result is true so that the producer does not wait
    // for room.
    if (ended_) {
        lock.unlock();
        pool_.give(buffer);
        return true;
    }
    // An empty queue takes a buffer of any size, or one above the capacity could never pass. With
    // capacity 100 and 80 bytes waiting, 30 more are refused.
    if (!queue_.empty() && bytes_ + buffer.size() > capacity_) {
        producerWaiting_ = true;
        return false;
    }
    bytes_ += buffer.size();
    queue_.push_back(std::move(buffer));
    buffer = Buffer();
    wakeConsumer = std::exchange(consumerWaiting_, false);
    return true;
}

bool HandOff::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    ended_ = true;
    return std::exchange(consumerWaiting_, false);
}

HandOff::Take HandOff::take(Buffer& buffer, bool& wakeProducer) {
    Buffer done = std::move(buffer);
    buffer = Buffer();
    Take took = Take::Bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeProducer = false;
        if (queue_.empty()) {
            // Looked at only once the queue is empty, so bytes queued before end() are still
            // delivered.
            if (ended_) {
                took = Take::Ended;
            } else {
                consumerWaiting_ = true;
                took = Take::Nothing;
            }
        } else {
            buffer = std::move(queue_.front());
            queue_.pop_front();
            bytes_ -= buffer.size();
            wakeProducer = std::exchange(producerWaiting_, false);
        }
    }
    pool_.give(done);
    return took;
}

HandOff::Take HandOff::takeAll(std::deque<Buffer>& into, bool& wakeProducer) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeProducer = false;
    if (queue_.empty()) {
        if (ended_) return Take::Ended;
        consumerWaiting_ = true;
        return Take::Nothing;
    }
    for (auto& b : queue_) into.push_back(std::move(b));
    queue_.clear();
    bytes_ = 0;
    wakeProducer = std::exchange(producerWaiting_, false);
    return Take::Bytes;
}

std::size_t HandOff::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void HandOff::clear() {
    std::deque<Buffer> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queue_);
        bytes_ = 0;
        // ended_ keeps its value, so a queue that has ended takes no bytes after clear() either.
        producerWaiting_ = consumerWaiting_ = false;
    }
    for (auto& b : dropped) pool_.give(b);
}

}  // namespace tandem::tunnel
