#include "tunnel/plain_io_pool.hpp"

#include <algorithm>

namespace tandem::tunnel {

std::size_t PlainIoPool::defaultSize() {
    // One thread serves a few busy streams: its work per byte is a fraction
    // of the TLS thread's. A small machine keeps a core for the rest.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores / 4, 1, 4);
}

PlainIoPool& PlainIoPool::shared() {
    static PlainIoPool* pool = new PlainIoPool(defaultSize());
    return *pool;
}

PlainIoPool::PlainIoPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        auto w = std::make_unique<Worker>();
        w->thread = std::thread([io = &w->io] { io->run(); });
        contexts_.push_back(std::move(w));
    }
}

PlainIoPool::~PlainIoPool() {
    for (auto& w : contexts_) w->work.reset();
    for (auto& w : contexts_) w->io.stop();
    for (auto& w : contexts_)
        if (w->thread.joinable()) w->thread.join();
}

asio::io_context& PlainIoPool::next() {
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
}

}  // namespace tandem::tunnel
