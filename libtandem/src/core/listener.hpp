// A listener: a bounded queue of deliveries (connection events or mDNS
// results) and at most one armed future waiting for the next one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/future.hpp"
#include "tandem_client.h"

namespace tandem {

class Context;

// One delivery. Exactly one of the members is meaningful, by the listener's use.
struct ListenerItem {
    int event = 0;
    TandemClientMdnsResult* mdnsResult = nullptr;  // owned while queued
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    static constexpr std::size_t kMaxQueued = 4096;

    explicit Listener(std::shared_ptr<Context> context);
    ~Listener();

    // Binds the listener to a source. `detach` runs once, when the listener
    // stops or is freed, so the source stops pushing to it. Fails when the
    // listener is already bound or stopped.
    TandemClientError bind(std::function<void()> detach);

    // Delivers an item from the source (any thread).
    void push(ListenerItem item);

    // Arms `future` for the next item; `eventOut` or `resultOut` receives it.
    void next(TandemClientFuture* future, int* eventOut, TandemClientMdnsResult** resultOut);

    void stop();
    bool stopped();
    std::shared_ptr<Context> context() const { return context_.lock(); }

private:
    struct Waiter {
        Completion completion;
        int* eventOut = nullptr;
        TandemClientMdnsResult** resultOut = nullptr;
    };
    static void deliver(const Waiter& waiter, ListenerItem item);

    std::weak_ptr<Context> context_;
    std::mutex mutex_;
    bool stopped_ = false;
    bool bound_ = false;
    std::function<void()> detach_;
    std::deque<ListenerItem> queue_;
    Waiter waiter_;
};

}  // namespace tandem

struct TandemClientListener {
    std::shared_ptr<tandem::Listener> listener;
};
