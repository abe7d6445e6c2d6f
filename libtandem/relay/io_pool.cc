/*
 * Runs one io_context per thread, hands out their indexes round robin, and at the end runs
 * leftover handlers on the caller's thread.
 */
#include "io_pool.hpp"

#include <stdexcept>

namespace tandem::relay_server {

IoPool::IoPool(std::size_t threads) {
    if (threads == 0) throw std::invalid_argument("an I/O pool needs a thread");
    for (std::size_t i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<Context>());
    for (auto& c : contexts_) c->thread = std::thread([io = &c->io] { io->run(); });
}

IoPool::~IoPool() { stopAndDrain(); }

std::size_t IoPool::next() { return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size(); }

void IoPool::stopAndDrain() {
    // The destructor calls this again after an explicit call; the flag makes that a no-op.
    if (stopped_) return;
    stopped_ = true;
    for (auto& c : contexts_) {
        c->work.reset();
        c->io.stop();
    }
    for (auto& c : contexts_)
        if (c->thread.joinable()) c->thread.join();
    // A stopped context runs nothing, not even in poll(), until restarted. The threads are joined
    // by now, so the handlers run here alone.
    for (auto& c : contexts_) c->io.restart();
    // A handler on one context may post to another: go round until all are quiet.
    for (bool ran = true; ran;) {
        ran = false;
        for (auto& c : contexts_)
            if (c->io.poll() > 0) ran = true;
    }
}

std::size_t defaultThreadCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace tandem::relay_server
