// A client context: one asio::io_context and the I/O thread that runs it.
// Every socket, timer, future callback and listener delivery of the context
// runs on that thread; only the local sockets of busy tunnel streams move to
// the plaintext pool (tunnel/plain_io_pool.hpp).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/reaper.hpp"
#include "tandem_client.h"

namespace tandem {

class FutureState;
class Listener;

class Context : public std::enable_shared_from_this<Context> {
public:
    static std::shared_ptr<Context> create();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    asio::io_context& io() { return io_; }
    bool onIoThread() const { return std::this_thread::get_id() == threadId_; }
    bool stopped() const { return stopped_.load(); }

    // Resolves pending futures with STOPPED, stops listeners and runs the stop
    // hooks on the I/O thread. Idempotent.
    void stop();
    // Stops and runs the callbacks that the stop resolved, then returns: the
    // I/O thread finishes the rest (a graceful close, bounded) and ends on its
    // own; see Reaper.
    void shutdown();

    // Hooks close the sockets and timers of a subsystem when the context stops.
    // A hook added after the stop runs at once (posted).
    using Hook = std::function<void()>;
    std::uint64_t addStopHook(Hook hook);
    void removeStopHook(std::uint64_t id);

    // Runs fn on the I/O thread (never inline). Once that thread has ended, fn
    // is dropped at once: in a queue that never runs again it would keep
    // whatever it holds alive for ever (often this context itself). What got
    // in before the end is run by the thread's last drain.
    template <class F>
    void post(F&& fn) {
        std::lock_guard<std::mutex> lock(postMutex_);
        if (ioEnded_.load()) return;
        asio::post(io_, std::forward<F>(fn));
    }

    // Bookkeeping so that stop reaches what is pending.
    void trackPending(const std::shared_ptr<FutureState>& future);
    void untrackPending(FutureState* future);
    void trackListener(const std::shared_ptr<Listener>& listener);
    void untrackListener(Listener* listener);

private:
    Context();
    void run();

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::thread::id threadId_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> shutDown_{false};
    std::mutex postMutex_;              // a post and the end of the thread do not cross
    std::atomic<bool> ioEnded_{false};  // the I/O thread's run returned for good
    Reaper::Finished finished_ = std::make_shared<std::atomic<bool>>(false);

    std::mutex mutex_;
    std::map<std::uint64_t, Hook> hooks_;
    std::uint64_t nextHook_ = 1;
    std::map<FutureState*, std::weak_ptr<FutureState>> pending_;
    std::map<Listener*, std::weak_ptr<Listener>> listeners_;
};

}  // namespace tandem

struct TandemClient {
    std::shared_ptr<tandem::Context> context;
};
