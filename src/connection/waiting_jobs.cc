#include "connection/waiting_jobs.hpp"

#include <utility>

namespace tandem::addon {

WaitingJobs::Entry::Entry(Entry&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

WaitingJobs::Entry& WaitingJobs::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->leave(id_);
        owner_ = std::move(other.owner_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

WaitingJobs::Entry::~Entry() {
    if (owner_) owner_->leave(id_);
}

WaitingJobs::Entry WaitingJobs::enter(std::shared_ptr<client::ClientContext> context) {
    if (!context) return Entry();
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) context->stop();
    const std::uint64_t id = nextId_++;
    contexts_.emplace(id, std::move(context));
    return Entry(shared_from_this(), id);
}

void WaitingJobs::stopAll() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    // Under the lock: a job that leaves meanwhile waits here, and only then
    // drops its reference, so every context stopped here is still alive.
    for (auto& [_, context] : contexts_) context->stop();
}

void WaitingJobs::leave(std::uint64_t id) {
    std::shared_ptr<client::ClientContext> context;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = contexts_.find(id);
        if (it == contexts_.end()) return;
        context = std::move(it->second);
        contexts_.erase(it);
    }
    // Often the last reference (a close releases its context): freed here,
    // on the job's thread, not under the lock.
}

}  // namespace tandem::addon
