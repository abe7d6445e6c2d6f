#include "tunnel/hand_off.hpp"

#include <utility>

namespace tandem::tunnel {

bool HandOff::append(const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || n == 0) return false;
    slot_.insert(slot_.end(), data, data + n);
    return std::exchange(consumerWaiting_, false);
}

bool HandOff::give(Buffer& buffer, bool& wakeConsumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeConsumer = false;
    if (ended_) {
        buffer.clear();
        return true;
    }
    if (!slot_.empty()) {
        producerWaiting_ = true;
        return false;
    }
    slot_.swap(buffer);
    buffer.clear();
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
    if (slot_.empty()) {
        if (ended_) return Take::Ended;
        consumerWaiting_ = true;
        return Take::Nothing;
    }
    slot_.swap(buffer);
    wakeProducer = std::exchange(producerWaiting_, false);
    return Take::Bytes;
}

std::size_t HandOff::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot_.size();
}

void HandOff::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    Buffer().swap(slot_);
    producerWaiting_ = consumerWaiting_ = false;
}

}  // namespace tandem::tunnel
