#include "tunnel/hand_off.hpp"

#include <utility>

namespace tandem::tunnel {

bool HandOff::append(const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || n == 0) return false;
    if (queue_.empty()) {
        if (spares_.empty()) {
            queue_.emplace_back();
        } else {
            queue_.push_back(std::move(spares_.back()));
            spares_.pop_back();
        }
    }
    queue_.back().insert(queue_.back().end(), data, data + n);
    bytes_ += n;
    return std::exchange(consumerWaiting_, false);
}

bool HandOff::give(Buffer& buffer, bool& wakeConsumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeConsumer = false;
    if (ended_) {
        buffer.clear();
        return true;
    }
    if (!queue_.empty() && bytes_ + buffer.size() > capacity_) {
        producerWaiting_ = true;
        return false;
    }
    bytes_ += buffer.size();
    queue_.push_back(std::move(buffer));
    if (spares_.empty()) {
        buffer = Buffer();
    } else {
        buffer = std::move(spares_.back());
        spares_.pop_back();
    }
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
    std::lock_guard<std::mutex> lock(mutex_);
    wakeProducer = false;
    buffer.clear();
    if (queue_.empty()) {
        if (ended_) return Take::Ended;
        consumerWaiting_ = true;
        return Take::Nothing;
    }
    if (buffer.capacity() && spares_.size() < kSpares) spares_.push_back(std::move(buffer));
    buffer = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= buffer.size();
    wakeProducer = std::exchange(producerWaiting_, false);
    return Take::Bytes;
}

std::size_t HandOff::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void HandOff::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    spares_.clear();
    bytes_ = 0;
    producerWaiting_ = consumerWaiting_ = false;
}

}  // namespace tandem::tunnel
