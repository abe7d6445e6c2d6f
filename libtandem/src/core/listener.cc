/*
 * Matches pushed items with futures that ask for them. At rest at most one side waits: next parks
 * a waiter only when the queue is empty, and push queues only when no waiter is parked. State
 * changes under mutex_, and futures are completed after unlocking. After stop, push frees its item
 * and next resolves with STOPPED.
 */
#include "core/listener.hpp"

#include "core/context.hpp"
#include "core/mdns_result.hpp"

namespace tandem {

Listener::Listener(std::shared_ptr<Context> context) : context_(context) {}

Listener::~Listener() {
    for (auto& item : queue_) delete item.mdnsResult;
}

TandemClientError Listener::bind(std::function<void()> detach) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return TANDEM_CLIENT_EC_STOPPED;
    if (bound_) return TANDEM_CLIENT_EC_INVALID_STATE;
    bound_ = true;
    detach_ = std::move(detach);
    return TANDEM_CLIENT_EC_OK;
}

void Listener::deliver(const Waiter& waiter, ListenerItem item) {
    TandemClientMdnsResult* result = item.mdnsResult;
    waiter.completion.complete(
        TANDEM_CLIENT_EC_OK,
        [&] {
            if (waiter.eventOut) *waiter.eventOut = item.event;
            if (waiter.resultOut) {
                *waiter.resultOut = result;
                // Now the caller's, so the delete below sees null. A stale or abandoned future
                // skips this lambda, and the result is freed.
                result = nullptr;
            }
        },
        {});
    delete result;  // not handed over
}

void Listener::push(ListenerItem item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {
        lock.unlock();
        delete item.mdnsResult;
        return;
    }
    if (waiter_.completion) {
        Waiter w = std::move(waiter_);
        waiter_ = Waiter{};
        lock.unlock();
        deliver(w, item);
        return;
    }
    // With 4096 items queued, the next push drops the first and the count stays at 4096.
    if (queue_.size() >= kMaxQueued) {
        // Bounded: the oldest delivery goes.
        delete queue_.front().mdnsResult;
        queue_.pop_front();
    }
    queue_.push_back(item);
}

void Listener::next(TandemClientFuture* future, int* eventOut, TandemClientMdnsResult** resultOut) {
    // Arming comes before the stopped check, so that each outcome below has a ticket to resolve.
    Completion completion = arm(future);
    if (!completion) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {
        lock.unlock();
        completion.complete(TANDEM_CLIENT_EC_STOPPED);
        return;
    }
    Waiter w{completion, eventOut, resultOut};
    if (!queue_.empty()) {
        ListenerItem item = queue_.front();
        queue_.pop_front();
        lock.unlock();
        deliver(w, item);
        return;
    }
    // A waiter that is replaced is resolved, so nobody waits for ever.
    Waiter old = std::move(waiter_);
    waiter_ = std::move(w);
    lock.unlock();
    // If the same future was armed again, its old ticket is stale and this does nothing.
    if (old.completion) old.completion.complete(TANDEM_CLIENT_EC_ABORTED);
}

void Listener::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // The state is taken out under the lock and used after it, so detach and the completion can
    // call back into this listener without deadlock.
    Waiter w = std::move(waiter_);
    waiter_ = Waiter{};
    std::deque<ListenerItem> queue;
    queue.swap(queue_);
    auto detach = std::move(detach_);
    detach_ = nullptr;
    lock.unlock();
    for (auto& item : queue) delete item.mdnsResult;
    if (w.completion) w.completion.complete(TANDEM_CLIENT_EC_STOPPED);
    if (detach) detach();
    if (auto context = context_.lock()) context->untrackListener(this);
}

bool Listener::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

}  // namespace tandem
