#include "tunnel/plain_io_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace tandem::tunnel {
namespace {

// Tells the core that this is a wait loop (saves power, yields to a sibling thread).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    asm volatile("yield");
#endif
}

}  // namespace

std::size_t PlainIoPool::defaultSize() {
    // The cores this process may run on, which a CPU set can make fewer than the machine's.
    cpu_set_t set;
    std::size_t cores = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
    // On two cores the sessions' threads, the application and the services
    // already take turns: a hand-off only adds its cost (measured: 0.76 of
    // the single-thread rate with four streams). One pool thread serves a few
    // busy streams, since its work per byte is a fraction of the TLS thread's.
    if (cores < 4) return 0;
    return std::clamp<std::size_t>(cores / 4, 1, 4);
}

PlainIoPool* PlainIoPool::makeDefault() { return defaultSize() ? new PlainIoPool(defaultSize()) : nullptr; }

PlainIoPool* PlainIoPool::shared() {
    static PlainIoPool* pool = makeDefault();
    return pool;
}

PlainIoPool* PlainIoPool::connections() {
    static PlainIoPool* pool = makeDefault();
    return pool;
}

asio::io_context* PlainIoPool::nextForConnection() {
    PlainIoPool* pool = connections();
    return pool ? &pool->next() : nullptr;
}

PlainIoPool::PlainIoPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        auto w = std::make_unique<Worker>();
        w->thread = std::thread([io = &w->io] { run(*io); });
        contexts_.push_back(std::move(w));
    }
}

void PlainIoPool::run(asio::io_context& io) {
    using Clock = std::chrono::steady_clock;
    // A thread that was woken soon after it slept looks for work a little
    // longer before it sleeps again: the threads of a busy tunnel hand each
    // other work thousands of times a second, and waking a sleeping thread
    // costs the waker a system call and the sleeper tens of microseconds (more
    // in a virtual machine). A thread whose work comes seldom sleeps at once,
    // and one that looks spends at most kSpin per sleep.
    constexpr auto kSoon = std::chrono::microseconds(200);
    constexpr auto kSpin = std::chrono::microseconds(40);
    bool soon = false;
    while (!io.stopped()) {
        if (io.poll() > 0) continue;
        if (soon) {
            const auto until = Clock::now() + kSpin;
            bool found = false;
            while (!found && Clock::now() < until && !io.stopped()) {
                for (int i = 0; i < 16; ++i) cpuRelax();
                found = io.poll() > 0;
            }
            if (found) continue;
        }
        const auto slept = Clock::now();
        io.run_one();  // sleeps until there is work
        soon = Clock::now() - slept < kSoon;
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
