/*
 * Takes a future through one operation at a time: arm opens a new ticket and registers with the
 * context, complete settles that ticket once under mutex_, then waiters wake and the callback is
 * posted. The context is held weakly; if it is gone, arm resolves with STOPPED.
 */
#include "core/future.hpp"

#include <chrono>

#include "core/context.hpp"

namespace tandem {

FutureState::FutureState(std::shared_ptr<Context> context)
    : context_(context), code_(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED) {}

FutureState::Ticket FutureState::arm() {
    auto context = context_.lock();
    Ticket ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticket = ++ticket_;
        armed_ = true;
        resolved_ = false;
        code_ = TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED;
        callback_ = nullptr;
        userData_ = nullptr;
    }
    if (!context || context->stopped()) {
        complete(ticket, TANDEM_CLIENT_EC_STOPPED);
        return ticket;
    }
    context->trackPending(shared_from_this());
    // A stop that ran between the check and the tracking missed us.
    if (context->stopped()) complete(ticket, TANDEM_CLIENT_EC_STOPPED);
    return ticket;
}

bool FutureState::complete(Ticket ticket, TandemClientError code,
                           const std::function<void()>& deliver,
                           const std::function<void()>& discard) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After two armings the current ticket is 2, so a late complete(1, ...) runs only its discard
    // and leaves the second operation pending.
    if (ticket != ticket_ || resolved_ || !armed_ || abandoned_) {
        lock.unlock();
        if (discard) discard();
        return false;
    }
    // Runs under mutex_ before resolved_ is set, so whoever sees the result also sees the
    // out-parameters. It must not call back into this future, whose mutex is not recursive.
    if (deliver) deliver();
    resolved_ = true;
    code_ = code;
    if (auto context = context_.lock()) context->untrackPending(this);
    cv_.notify_all();
    postCallbackLocked(lock);
    return true;
}

void FutureState::completeCurrent(TandemClientError code) {
    Ticket ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticket = ticket_;
    }
    // If arm runs after the unlock, this ticket is stale and the new arming stays untouched.
    complete(ticket, code);
}

// Called with the lock held, but returns with it released if there was a callback to run.
// Whichever of complete and setCallback comes second fires it, and clearing callback_ makes that
// once per setCallback.
void FutureState::postCallbackLocked(std::unique_lock<std::mutex>& lock) {
    if (!resolved_ || !callback_ || abandoned_) return;
    TandemClientFutureCallback cb = callback_;
    void* user = userData_;
    TandemClientFuture* h = handle;
    TandemClientError code = code_;
    callback_ = nullptr;
    userData_ = nullptr;
    lock.unlock();
    auto context = context_.lock();
    if (context) {
        context->post([cb, h, code, user] { cb(h, code, user); });
    } else {
        // The context is gone: nobody else will ever run it.
        cb(h, code, user);
    }
}

TandemClientError FutureState::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!resolved_) {
        auto context = context_.lock();
        // Completions that run on this thread could not happen while it blocks.
        if (context && context->onIoThread()) return TANDEM_CLIENT_EC_WOULD_DEADLOCK;
        // No operation is under way to end the wait; timedWait can skip this test because its
        // timeout ends it.
        if (!armed_) return TANDEM_CLIENT_EC_INVALID_STATE;
    }
    cv_.wait(lock, [this] { return resolved_; });
    return code_;
}

TandemClientError FutureState::timedWait(std::int64_t milliseconds) {
    if (milliseconds < 0) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!resolved_) {
        auto context = context_.lock();
        if (context && context->onIoThread()) return TANDEM_CLIENT_EC_WOULD_DEADLOCK;
    }
    if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return resolved_; }))
        return TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED;
    return code_;
}

TandemClientError FutureState::errorCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolved_ ? code_ : TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED;
}

void FutureState::setCallback(TandemClientFutureCallback cb, void* userData) {
    std::unique_lock<std::mutex> lock(mutex_);
    callback_ = cb;
    userData_ = userData;
    postCallbackLocked(lock);
}

void FutureState::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    callback_ = nullptr;
    handle = nullptr;
    if (!resolved_)
        if (auto context = context_.lock()) context->untrackPending(this);
}

Completion arm(TandemClientFuture* future) {
    // The empty result runs neither deliver nor discard when completed.
    if (!future || !future->state) return {};
    Completion c;
    c.future = future->state;
    c.ticket = future->state->arm();
    return c;
}

}  // namespace tandem
