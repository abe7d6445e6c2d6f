// The relay's I/O threads: one io_context per thread, each connection bound to
// one of them for its whole life, so that a connection's handlers never run
// on two threads at once. Work spreads by handing contexts out in turn.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tandem::relay_server {

class IoPool {
public:
    explicit IoPool(std::size_t threads);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    std::size_t size() const { return contexts_.size(); }
    // The thread for the next new connection, and its context.
    std::size_t next();
    asio::io_context& context(std::size_t thread) { return contexts_[thread]->io; }
    // Ends the threads at once, then runs, on the calling thread, what is
    // ready on every context until nothing is: the handlers that closes posted.
    void stopAndDrain();

private:
    struct Context {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<std::size_t> next_{0};
    bool stopped_ = false;
};

// The number of threads when none is asked for: one per core.
std::size_t defaultThreadCount();

}  // namespace tandem::relay_server
