// A TCP byte stream that moves its system calls to another thread once busy:
// what the move and the two threads can break.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/byte_stream.hpp"
#include "io_wait.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // a guard against hangs, not a measurement

// The thread that offloaded streams move to.
struct Away {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Away() {
        work.reset();
        io.stop();
        thread.join();
    }
};

struct StreamFixture : ::testing::Test {
    std::unique_ptr<asio::io_context> home = std::make_unique<asio::io_context>();
    Away away;
    std::unique_ptr<tandem::ByteStream> stream;
    asio::ip::tcp::socket peer{away.io};  // used only from the test's thread, synchronously
    bool nowhere = false;                 // no thread to move to (a machine of few cores)

    void SetUp() override {
        asio::ip::tcp::acceptor acceptor(*home, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket mine(*home);
        mine.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        stream = tandem::makeTcpByteStream(std::move(mine), [this] { return nowhere ? nullptr : &away.io; });
    }

    bool run(const std::function<bool()>& done) { return tandem::test::runUntil(*home, done, kWait); }
};

TEST_F(StreamFixture, AMovedStreamCarriesBytesBothWaysAndCompletesOnItsOwnThread) {
    stream->offload();
    const std::string out(1 << 20, 'u');
    std::size_t sent = 0;
    bool onHome = true;
    std::function<void()> writeMore = [&] {
        stream->writeSome(asio::buffer(out.data() + sent, out.size() - sent), [&](std::error_code ec, std::size_t n) {
            onHome = onHome && home->get_executor().running_in_this_thread();
            ASSERT_FALSE(ec) << ec.message();
            sent += n;
            if (sent < out.size()) writeMore();
        });
    };
    writeMore();
    std::string got(out.size(), '\0');
    std::thread reader([&] { asio::read(peer, asio::buffer(got)); });
    ASSERT_TRUE(run([&] { return sent == out.size(); }));
    reader.join();
    EXPECT_EQ(out, got);

    asio::write(peer, asio::buffer(std::string("back")));
    char in[8];
    std::size_t n = 0;
    stream->readSome(asio::buffer(in), [&](std::error_code ec, std::size_t k) {
        onHome = onHome && home->get_executor().running_in_this_thread();
        EXPECT_FALSE(ec) << ec.message();
        n = k;
    });
    ASSERT_TRUE(run([&] { return n > 0; }));
    EXPECT_EQ("back", std::string(in, n));
    EXPECT_TRUE(onHome);
}

// A read waiting when the move starts is cancelled only to be started again
// over there; with nowhere to go (a machine of few cores) the stream stays.
// Either way the read completes with the bytes, not with an error.
class MoveFixture : public StreamFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(MoveFixture, AReadInFlightWhenTheStreamMovesGetsTheBytes) {
    nowhere = GetParam();
    char in[16];
    std::size_t n = 0;
    std::error_code result = asio::error::would_block;
    stream->readSome(asio::buffer(in), [&](std::error_code ec, std::size_t k) { result = ec, n = k; });
    home->run_for(10ms);  // the read waits
    EXPECT_EQ(!nowhere, stream->offload()) << "whether its calls leave this thread";
    EXPECT_EQ(!nowhere, stream->offload()) << "asked again while it moves or once moved";
    home->run_for(10ms);
    EXPECT_EQ(asio::error::would_block, result) << "the move must not complete the read";
    asio::write(peer, asio::buffer(std::string("moved")));
    ASSERT_TRUE(run([&] { return result != asio::error::would_block; }));
    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ("moved", std::string(in, n));
}

INSTANTIATE_TEST_SUITE_P(Targets, MoveFixture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Nowhere" : "AnotherThread");
                         });

// Closed on the session's thread while the other thread holds a read and a
// write: both complete with an error on the session's thread, and nothing
// keeps the session's loop running afterwards.
TEST_F(StreamFixture, ClosedWhileTheOtherThreadHoldsItsOperations) {
    stream->offload();
    const std::string big(64 << 20, 'x');  // far more than the socket buffers take
    int completions = 0;
    bool onHome = true;
    char in[16];
    stream->readSome(asio::buffer(in), [&](std::error_code ec, std::size_t) {
        onHome = onHome && home->get_executor().running_in_this_thread();
        EXPECT_TRUE(ec);
        ++completions;
    });
    std::size_t written = 0;
    std::function<void()> writeMore = [&] {
        stream->writeSome(asio::buffer(big.data() + written, big.size() - written), [&](std::error_code ec, std::size_t n) {
            onHome = onHome && home->get_executor().running_in_this_thread();
            written += n;
            if (!ec && written < big.size()) return writeMore();
            ++completions;
        });
    };
    writeMore();
    home->run_for(50ms);  // the write fills the buffers and waits on the other thread
    ASSERT_LT(written, big.size());
    stream->close();
    ASSERT_TRUE(run([&] { return completions == 2; }));
    EXPECT_TRUE(onHome);
    stream.reset();
    home->restart();
    // No work is left behind: the loop ends at once.
    const auto t0 = std::chrono::steady_clock::now();
    home->run_for(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// The session's io_context goes while a moved stream's read still waits on
// the other thread: the waiting handler is destroyed with it, and the other
// thread goes on without touching what is gone.
TEST_F(StreamFixture, TheSessionLoopEndsBeforeAWaitingRead) {
    stream->offload();
    auto held = std::make_shared<int>(0);
    char in[16];
    stream->readSome(asio::buffer(in), [held](std::error_code, std::size_t) { ADD_FAILURE() << "ran after its loop"; });
    home->run_for(20ms);
    EXPECT_EQ(2, held.use_count());
    home.reset();  // the handler goes with the loop ...
    EXPECT_EQ(1, held.use_count());
    // ... and bytes that come later find nothing to call.
    asio::write(peer, asio::buffer(std::string("late")));
    std::this_thread::sleep_for(50ms);
    stream.reset();
    std::this_thread::sleep_for(20ms);
}

}  // namespace
