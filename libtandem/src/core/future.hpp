// The state behind a TandemClientFuture. An operation arms the future, then
// completes it once; completion writes the operation's out-parameters (unless
// the future was freed meanwhile), wakes waiters and posts the callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tandem_client.h"

namespace tandem {

class Context;

class FutureState : public std::enable_shared_from_this<FutureState> {
public:
    explicit FutureState(std::shared_ptr<Context> context);

    // Identifies one arming; completing with a stale ticket does nothing.
    using Ticket = std::uint64_t;

    // Starts a new operation on this future. On a stopped context the future
    // resolves with STOPPED at once and the returned ticket is already stale.
    Ticket arm();

    // Completes the arming `ticket` with `code`. `deliver` writes out-params
    // and runs only when the ticket is current and the handle still exists;
    // `discard` runs instead when there is something to give back (e.g. a
    // result object nobody will receive). Returns whether it was delivered.
    bool complete(Ticket ticket, TandemClientError code, const std::function<void()>& deliver = {},
                  const std::function<void()>& discard = {});

    // Resolves whatever arming is current (used by stop).
    void completeCurrent(TandemClientError code);

    TandemClientError wait();
    TandemClientError timedWait(std::int64_t milliseconds);
    TandemClientError errorCode();
    void setCallback(TandemClientFutureCallback cb, void* userData);

    // The handle is gone: nothing is written or called any more.
    void abandon();

    std::shared_ptr<Context> context() const { return context_.lock(); }
    TandemClientFuture* handle = nullptr;

private:
    void postCallbackLocked(std::unique_lock<std::mutex>& lock);

    std::weak_ptr<Context> context_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Ticket ticket_ = 0;
    bool armed_ = false;     // an operation has been started on the current ticket
    bool resolved_ = false;  // the current ticket has completed
    bool abandoned_ = false;
    TandemClientError code_;
    TandemClientFutureCallback callback_ = nullptr;
    void* userData_ = nullptr;
};

// A future handle with its current arming, as operations keep it.
struct Completion {
    std::shared_ptr<FutureState> future;
    FutureState::Ticket ticket = 0;

    bool complete(TandemClientError code, const std::function<void()>& deliver = {},
                  const std::function<void()>& discard = {}) const {
        return future ? future->complete(ticket, code, deliver, discard) : false;
    }
    explicit operator bool() const { return static_cast<bool>(future); }
};

// Arms the future of a handle; an invalid handle gives an empty completion.
Completion arm(TandemClientFuture* future);

}  // namespace tandem

struct TandemClientFuture {
    std::shared_ptr<tandem::FutureState> state;
};
