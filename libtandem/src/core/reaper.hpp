// Where the I/O threads of freed contexts end. A free returns at once; the
// thread goes on until what it still has queued (a connection's graceful
// close: goaway, close_notify, the bounded wait for the peer) is done, and is
// stopped when that takes longer than a bound. At process exit every such
// thread is stopped and joined before OpenSSL cleans up, so that exit stays
// prompt and nothing runs on freed global state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tandem {

class Reaper {
public:
    // How long a freed context's thread may go on before it is stopped.
    static constexpr auto kDrainBound = std::chrono::seconds(3);

    // Set by an I/O thread as its very last step, so that joining it is quick.
    using Finished = std::shared_ptr<std::atomic<bool>>;

    static Reaper& instance();

    // Takes the thread of a context that was freed; `forceStop` runs if the
    // thread has not finished within kDrainBound, or at exit.
    void adopt(std::thread thread, Finished finished, std::function<void()> forceStop);
    // From an I/O thread that has just set its Finished flag.
    void wake();
    // Threads adopted and not yet joined (for tests).
    std::size_t lingering();
    // Waits until every adopted thread has ended, and joins them and the
    // reaper's own thread: a test that forks must do so with one thread.
    void settle();

private:
    struct Entry {
        std::thread thread;
        Finished finished;
        std::function<void()> forceStop;
        std::chrono::steady_clock::time_point deadline;
        bool forced = false;
    };

    Reaper() = default;
    void loop();
    static void atExit();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Entry> entries_;
    std::thread thread_;
    bool running_ = false;
    bool exiting_ = false;
};

}  // namespace tandem
