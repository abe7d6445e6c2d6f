// The pool's threads: a thread that was just busy may look for work a moment
// before it sleeps, but work still runs wherever it lands, and a thread with
// nothing to do sleeps instead of burning its core.
#include <gtest/gtest.h>

#include <time.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tunnel/plain_io_pool.hpp"

namespace {

using namespace std::chrono_literals;
using tandem::tunnel::PlainIoPool;

// Runs `f` on the pool thread of `io` and waits for its result.
template <typename F>
auto onThread(asio::io_context& io, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
}

std::chrono::nanoseconds threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Rhythm {
    const char* name;
    std::chrono::microseconds gap;  // between one piece of work and the next
};

class PlainIoPoolIdle : public ::testing::TestWithParam<Rhythm> {};

TEST_P(PlainIoPoolIdle, WorkRunsInEveryRhythmAndAnIdleThreadSleeps) {
    PlainIoPool pool(1);
    asio::io_context& io = pool.next();
    const auto worker = onThread(io, [] { return std::this_thread::get_id(); });
    EXPECT_NE(std::this_thread::get_id(), worker);

    // Work that comes quickly (the thread looks for more before it sleeps) or
    // seldom (it sleeps at once): every piece runs, on the pool's thread.
    std::atomic<int> ran{0};
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < 200; ++i) {
        asio::post(io, [&] {
            if (std::this_thread::get_id() != worker) ++elsewhere;
            ++ran;
        });
        if (GetParam().gap.count()) std::this_thread::sleep_for(GetParam().gap);
    }
    const auto before = onThread(io, threadCpu);
    EXPECT_EQ(200, ran.load());
    EXPECT_EQ(0, elsewhere.load());

    // Then nothing for a while: the thread may look for a moment, then sleeps.
    const auto idle = 100ms;
    std::this_thread::sleep_for(idle);
    const auto spentUs = std::chrono::duration_cast<std::chrono::microseconds>(onThread(io, threadCpu) - before);
    EXPECT_LT(spentUs.count(), std::chrono::microseconds(idle).count() / 4)
        << "microseconds of CPU in " << idle.count() << " ms idle: an idle pool thread must sleep, not poll";
}

INSTANTIATE_TEST_SUITE_P(Rhythms, PlainIoPoolIdle,
                         ::testing::Values(Rhythm{"BackToBack", 0us}, Rhythm{"Often", 50us},
                                           Rhythm{"Seldom", 1000us}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlainIoPoolTest, StopsWhileItsThreadLooksForWork) {
    // Destroyed just after work that came soon after a sleep, while the thread
    // looks for more: it must notice and end, or the destructor's join hangs.
    for (int round = 0; round < 20; ++round) {
        auto pool = std::make_unique<PlainIoPool>(1);
        std::atomic<int> ran{0};
        asio::post(pool->next(), [&] { ++ran; });
        while (ran.load() < 1) std::this_thread::yield();
        std::this_thread::sleep_for(20us);  // it goes to sleep ...
        asio::post(pool->next(), [&] { ++ran; });  // ... and is woken soon
        while (ran.load() < 2) std::this_thread::yield();
        pool.reset();
    }
}

}  // namespace
