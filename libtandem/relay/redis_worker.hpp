// The relay's thread for Redis: one connection, a queue of jobs run in order,
// and hooks run on every tick and after every (re)connect. Relay I/O threads
// only queue jobs; results go back to them by the jobs' own posts. While Redis
// cannot be reached every job fails at once (nothing waits for it), the
// worker says so once, tries again every retry interval and says once when it
// is back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "redis_address.hpp"
#include "redis_link.hpp"

namespace tandem::relay_server {

struct RedisTiming {
    std::chrono::milliseconds commandBound{1000};  // per command, and to connect
    std::chrono::milliseconds tick{1000};          // between two runs of the tick hooks
    std::chrono::milliseconds retry{1000};         // between two attempts to reach Redis
    // A client's look-up of where its device is attached waits no longer than
    // this, whatever Redis does: a hung Redis must not hold clients.
    std::chrono::milliseconds lookup{40};
    // An empty registry read where the last one had devices is applied only
    // when it is still empty this much later (or was emptied by "registry clear").
    std::chrono::milliseconds emptyConfirm{60000};
};

class RedisWorker {
public:
    struct Job {
        std::function<void(RedisLink&)> run;  // may throw RedisError
        std::function<void()> failed;         // instead, or after run threw; may be empty
    };
    using Hook = std::function<void(RedisLink&)>;

    // `reports`: it logs Redis's state (one worker of the relay does).
    RedisWorker(RedisAddress address, RedisTiming timing, bool reports = true);
    ~RedisWorker();
    RedisWorker(const RedisWorker&) = delete;
    RedisWorker& operator=(const RedisWorker&) = delete;

    // Hooks are added before start().
    void onConnected(Hook hook);
    void onTick(Hook hook);
    void start();
    // Runs the tick hooks now (a change was announced).
    void wake();
    // Fails what is queued and joins the thread. Idempotent.
    void stop();
    // Thread-safe.
    void post(Job job);
    bool reachable() const;
    // The subscription's state, from its own thread: Redis is back only when both are.
    void subscribed(bool up);

    const RedisAddress& address() const { return address_; }
    const RedisTiming& timing() const { return timing_; }

private:
    void loop();
    void connect();
    void lost(const std::string& why);
    void sayIfBack();  // under mutex_

    const RedisAddress address_;
    const RedisTiming timing_;
    const bool reports_;
    std::vector<Hook> connected_, tick_;
    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool woken_ = false;
    bool reachable_ = false;
    bool subscribed_ = false;
    bool saidUnreachable_ = false;
    std::unique_ptr<RedisLink> link_;  // the worker thread's only
    std::thread thread_;
};

}  // namespace tandem::relay_server
