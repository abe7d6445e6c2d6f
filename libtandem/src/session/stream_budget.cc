/*
 * Keeps count of the bytes reserved for receive windows, in total and per session. reserve() and
 * grow() both go through take(), and a Reservation's destructor returns its bytes through
 * release().
 */
#include "session/stream_budget.hpp"

#include <algorithm>

namespace tandem::session {

StreamBudget::Reservation::~Reservation() {
    // The budget is held weakly, so a reservation may outlive it and then has nothing to return.
    if (auto b = budget_.lock()) b->release(session_, bytes_);
}

std::size_t StreamBudget::usedBy(std::uint64_t session) const {
    auto it = perSession_.find(session);
    return it == perSession_.end() ? 0 : it->second;
}

bool StreamBudget::Reservation::grow(std::size_t extra) {
    auto b = budget_.lock();
    if (!b || !b->take(session_, extra)) return false;
    bytes_ += extra;
    return true;
}

bool StreamBudget::take(std::uint64_t session, std::size_t bytes) {
    const std::size_t mine = usedBy(session);
    // All or nothing: both limits are checked before either count changes. Zero bytes are refused
    // too, so reserve() with 0 wanted gives null.
    if (bytes == 0 || used_ + bytes > limits_.total || mine + bytes > limits_.perSession) return false;
    used_ += bytes;
    perSession_[session] += bytes;
    return true;
}

std::unique_ptr<StreamBudget::Reservation> StreamBudget::reserve(std::uint64_t session, std::size_t wanted) {
    const std::size_t grant = std::min(wanted, limits_.initial);
    if (!take(session, grant)) return nullptr;
    return std::make_unique<Reservation>(weak_from_this(), session, grant);
}

void StreamBudget::release(std::uint64_t session, std::size_t bytes) {
    used_ -= std::min(used_, bytes);
    auto it = perSession_.find(session);
    if (it == perSession_.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) perSession_.erase(it);
}

}  // namespace tandem::session
