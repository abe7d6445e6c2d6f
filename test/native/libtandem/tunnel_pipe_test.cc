// The socket<->stream pipe against a fake stream and a real loopback socket.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "tunnel/buffer_pool.hpp"
#include "tunnel/plain_io_pool.hpp"
#include "tunnel/stream_pipe.hpp"
#include "tunnel_fakes.hpp"

namespace {

using asio::ip::tcp;
using tandem::test::FakeStream;
using tandem::tunnel::PipeLimits;
using tandem::tunnel::StreamPipe;

std::string pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

PipeLimits limits(std::size_t readChunk, std::size_t maxQueued) {
    PipeLimits l;
    l.readChunk = readChunk;
    l.maxQueued = maxQueued;
    return l;
}

// A pipe between a fake stream and the server end of a loopback connection;
// the test plays the local application on `peer`.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override { connectPair(); }

    void connectPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.connect(acceptor.local_endpoint());
        server.emplace(acceptor.accept());
    }

    void makePipe(PipeLimits limits = {}, bool attach = true) {
        stream = std::make_shared<FakeStream>();
        pipe = StreamPipe::create(io.get_executor(), stream, [this] { ++doneCalls; }, limits);
        if (attach) pipe->attach(std::move(*server));
    }

    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void runFor(std::chrono::milliseconds d) { io.run_for(d); }

    // The local application reads everything until EOF or an error.
    void readAll() {
        peer.async_read_some(asio::buffer(chunk), [this](std::error_code ec, std::size_t n) {
            received.append(chunk, n);
            if (ec) {
                readError = ec;
                return;
            }
            readAll();
        });
    }
    // The bytes are the write's own: a caller's temporary may go before the
    // peer has taken them all.
    void writeAll(std::string data) {
        auto held = std::make_shared<std::string>(std::move(data));
        asio::async_write(peer, asio::buffer(*held), [this, held](std::error_code ec, std::size_t n) {
            writeError = ec;
            sent += n;
            writeDone = true;
        });
    }

    // Credit for all `bytes` came back. The socket's thread tells it after its
    // write completes, which may be just after the application read the bytes.
    bool creditedAll(std::size_t bytes) {
        return runUntil([&] { return stream->consumedTotal == bytes; }, std::chrono::seconds(2)) &&
               stream->consumedTotal == bytes;
    }

    // The application sends `up` while the peer sends `down` in frames, with
    // readAll() running; both must arrive whole.
    void carryBothWays(const std::string& up, const std::string& down) {
        writeAll(up);
        for (std::size_t off = 0; off < down.size(); off += 16384) stream->deliver(down.substr(off, 16384));
        ASSERT_TRUE(runUntil([&] { return stream->written.size() == up.size() && received.size() == down.size(); }));
        EXPECT_TRUE(stream->written == up);
        EXPECT_TRUE(received == down);
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tcp::socket peer{io};
    std::optional<tcp::socket> server;
    std::shared_ptr<FakeStream> stream;
    std::shared_ptr<StreamPipe> pipe;
    int doneCalls = 0;

    char chunk[65536];
    std::string received;
    std::error_code readError;
    std::error_code writeError;
    std::size_t sent = 0;
    bool writeDone = false;
};

TEST_F(PipeTest, CarriesBytesBothWaysAndCreditsOnlyWhatReachedTheSocket) {
    makePipe();
    const std::string up = pattern(3 << 20, 1), down = pattern(3 << 20, 2);
    readAll();
    carryBothWays(up, down);
    EXPECT_TRUE(creditedAll(down.size())) << stream->consumedTotal;
    EXPECT_FALSE(stream->resetCalled);
    EXPECT_EQ(0, doneCalls);
}

TEST_F(PipeTest, StopsReadingTheSocketWhileTheSendWindowIsShut) {
    makePipe(limits(4096, 1 << 20));
    stream->window = 0;
    // Far more than the loopback socket buffers hold.
    const std::string up = pattern(32 << 20, 3);
    writeAll(up);
    runFor(std::chrono::milliseconds(100));
    // One read was offered and refused; no spinning and nothing taken.
    EXPECT_EQ(0u, stream->written.size());
    EXPECT_LE(stream->writeCalls, 1u);
    EXPECT_FALSE(writeDone) << "the socket was drained although the stream took nothing";

    // Credit in small steps: exactly that much is taken each time, in order.
    stream->grant(1000);
    runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(1000u, stream->written.size());
    EXPECT_EQ(up.substr(0, 1000), stream->written);

    stream->grant(SIZE_MAX - stream->window);
    ASSERT_TRUE(runUntil([&] { return stream->written.size() == up.size(); }));
    EXPECT_TRUE(stream->written == up);
}

TEST_F(PipeTest, SlowLocalReaderHoldsBackCreditAndBoundsTheQueue) {
    makePipe();
    // The session grants the peer a window; the peer sends only within it.
    constexpr std::size_t kWindow = 1 << 20;
    const std::string down = pattern(32 << 20, 4);
    std::size_t off = 0;
    auto sendWithinWindow = [&] {
        while (off < down.size() && stream->delivered - stream->consumedTotal < kWindow) {
            std::size_t n = std::min<std::size_t>({16384, kWindow - (stream->delivered - stream->consumedTotal),
                                                   down.size() - off});
            stream->deliver(down.substr(off, n));
            off += n;
        }
    };
    std::size_t maxQueued = 0;
    auto step = [&] {
        sendWithinWindow();
        maxQueued = std::max(maxQueued, pipe->queuedBytes());
        return false;
    };
    // Nobody reads: the socket buffers fill, then credit stops coming back.
    runUntil(step, std::chrono::milliseconds(300));
    EXPECT_LT(stream->consumedTotal, down.size() / 2);
    EXPECT_EQ(kWindow, stream->delivered - stream->consumedTotal);
    EXPECT_LE(maxQueued, kWindow);

    readAll();
    ASSERT_TRUE(runUntil([&] {
        step();
        return received.size() == down.size();
    }));
    EXPECT_TRUE(received == down);
    EXPECT_TRUE(creditedAll(down.size())) << stream->consumedTotal;
}

TEST_F(PipeTest, HalfClosePassesThroughEachWayAndTheOtherWayGoesOn) {
    makePipe();
    readAll();
    // The application finishes its request; the answer still comes.
    writeAll("request");
    ASSERT_TRUE(runUntil([&] { return writeDone; }));
    peer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(runUntil([&] { return stream->halfClosed; }));
    EXPECT_EQ("request", stream->written);
    EXPECT_EQ(0, doneCalls);

    stream->deliver("answer");
    stream->peerEnd();
    ASSERT_TRUE(runUntil([&] { return readError == asio::error::eof; }));
    EXPECT_EQ("answer", received);
    ASSERT_TRUE(runUntil([&] { return doneCalls == 1; }));
    EXPECT_TRUE(pipe->finished());
    EXPECT_FALSE(stream->resetCalled);
}

TEST_F(PipeTest, PeerEndFirstLeavesTheApplicationAbleToSend) {
    makePipe();
    readAll();
    stream->peerEnd();
    ASSERT_TRUE(runUntil([&] { return readError == asio::error::eof; }));
    writeAll("late words");
    ASSERT_TRUE(runUntil([&] { return stream->written == "late words"; }));
    EXPECT_EQ(0, doneCalls);
}

TEST_F(PipeTest, DataBeforeAttachWaitsForTheSocket) {
    makePipe({}, /*attach=*/false);
    stream->deliver("early ");
    stream->deliver("bytes");
    stream->peerEnd();
    EXPECT_EQ(0u, stream->consumedTotal);
    pipe->attach(std::move(*server));
    readAll();
    ASSERT_TRUE(runUntil([&] { return readError == asio::error::eof; }));
    EXPECT_EQ("early bytes", received);
    EXPECT_EQ(11u, stream->consumedTotal);
}

TEST_F(PipeTest, ResetByThePeerAbortsTheLocalSocket) {
    makePipe();
    readAll();
    stream->deliver("partial");
    ASSERT_TRUE(runUntil([&] { return received == "partial"; }));
    stream->peerReset();
    ASSERT_TRUE(runUntil([&] { return bool(readError); }));
    EXPECT_EQ(asio::error::connection_reset, readError);
    EXPECT_FALSE(stream->resetCalled) << "a stream the peer reset is not reset again";
    ASSERT_TRUE(runUntil([&] { return doneCalls == 1; }));
}

TEST_F(PipeTest, ApplicationAbortResetsTheStream) {
    makePipe();
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    ASSERT_TRUE(runUntil([&] { return stream->resetCalled; }));
    EXPECT_FALSE(stream->halfClosed);
    ASSERT_TRUE(runUntil([&] { return doneCalls == 1; }));
}

TEST_F(PipeTest, PeerBreakingFlowControlIsResetNotBuffered) {
    makePipe(limits(4096, 64 * 1024));
    // Nobody reads, so everything past the socket buffers queues in the pipe.
    const std::string block = pattern(16384, 5);
    for (int i = 0; i < 4096 && !stream->resetCalled; ++i) {
        stream->deliver(block);
        runFor(std::chrono::milliseconds(0));
        ASSERT_LE(pipe->queuedBytes(), 64u * 1024);
    }
    EXPECT_TRUE(stream->resetCalled);
    readAll();
    ASSERT_TRUE(runUntil([&] { return bool(readError); }));
    EXPECT_EQ(asio::error::connection_reset, readError);
}

TEST_F(PipeTest, OwnerAbortResetsBothSides) {
    makePipe();
    readAll();
    pipe->abort();
    EXPECT_TRUE(stream->resetCalled);
    ASSERT_TRUE(runUntil([&] { return bool(readError); }));
    EXPECT_EQ(asio::error::connection_reset, readError);
    ASSERT_TRUE(runUntil([&] { return doneCalls == 1; }));
    // Late events from the session change nothing.
    stream->deliver("late");
    stream->peerEnd();
    stream->peerReset();
    runFor(std::chrono::milliseconds(10));
    EXPECT_EQ(1, doneCalls);
}

// A stream holds a buffer only while it has bytes to pass on: none while it
// waits, on either side of a thread change, and none once it is gone.
TEST_F(PipeTest, BuffersAreTakenWhenBytesArriveAndGivenBackWhenDrained) {
    static auto* threads = new tandem::tunnel::PlainIoPool(1);
    tandem::tunnel::BufferPool buffers(64);
    PipeLimits l;
    l.pool = threads;
    l.buffers = &buffers;
    makePipe(l);
    readAll();
    runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, buffers.out()) << "an idle stream, before any bytes";

    // A few bytes each way (the socket stays on this thread), then bulk (it moves).
    for (const std::size_t size : {std::size_t(100), std::size_t(3) << 20}) {
        stream->written.clear();
        received.clear();
        const std::string up = pattern(size, 12), down = pattern(size, 13);
        carryBothWays(up, down);
        EXPECT_TRUE(runUntil([&] { return buffers.out() == 0; }, std::chrono::seconds(2)))
            << buffers.out() << " buffers held by an idle stream after " << size << " bytes";
    }
    EXPECT_GT(buffers.kept(), 0u) << "the buffers came from the pool";
    pipe->abort();
    ASSERT_TRUE(runUntil([&] { return doneCalls == 1; }));
    EXPECT_EQ(0u, buffers.out());
}

// The socket is served on another thread than the stream: the stream may end
// while that thread still holds bytes both ways (a write in flight to a local
// application that does not read, reads waiting for a shut send window).
// Whatever ends it, nothing moves afterwards and the local peer sees a reset.
enum class Ending { PeerResets, OwnerAborts, OwnerLetsGo, ApplicationResets };

class PipeEndingTest : public PipeTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(PipeEndingTest, NothingMovesAfterTheStreamEndsWithBytesOnTheOtherThread) {
    PipeLimits l = limits(16384, 16 << 20);
    // A pool of its own, so that the socket changes threads on any machine.
    static auto* pool = new tandem::tunnel::PlainIoPool(2);
    l.pool = pool;
    makePipe(l);
    stream->window = 0;
    const std::string up = pattern(8 << 20, 6), down = pattern(8 << 20, 7);
    writeAll(up);
    for (std::size_t off = 0; off < down.size(); off += 16384) stream->deliver(down.substr(off, 16384));
    // The socket buffers fill both ways and the socket's thread holds the rest.
    runFor(std::chrono::milliseconds(50));
    ASSERT_GT(pipe->queuedBytes(), 0u);
    ASSERT_EQ(0u, stream->written.size());
    ASSERT_FALSE(writeDone);

    switch (GetParam()) {
        case Ending::PeerResets:
            stream->peerReset();
            break;
        case Ending::OwnerAborts:
            pipe->abort();
            break;
        case Ending::OwnerLetsGo:
            pipe.reset();
            break;
        case Ending::ApplicationResets:
            peer.set_option(asio::socket_base::linger(true, 0));
            peer.close();
            ASSERT_TRUE(runUntil([&] { return stream->resetCalled; }));
            break;
    }
    if (pipe) {
        EXPECT_EQ(0u, pipe->queuedBytes());
    }
    EXPECT_EQ(GetParam() != Ending::PeerResets, stream->resetCalled);
    const std::size_t consumedAtEnd = stream->consumedTotal;
    // Late credit and late frames change nothing.
    stream->grant(SIZE_MAX - stream->window);
    stream->deliver("late");
    if (GetParam() != Ending::ApplicationResets) {
        readAll();
        ASSERT_TRUE(runUntil([&] { return readError && writeDone; }));
        // The reset reaches whichever of the application's calls asks first.
        EXPECT_TRUE(readError == asio::error::connection_reset || writeError == asio::error::connection_reset)
            << readError.message() << " / " << writeError.message();
        EXPECT_LT(received.size(), down.size());
    }
    runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, stream->written.size());
    EXPECT_EQ(consumedAtEnd, stream->consumedTotal);
    EXPECT_FALSE(stream->halfClosed);
    EXPECT_EQ(GetParam() == Ending::OwnerLetsGo ? 0 : 1, doneCalls);
}

// The buffers the ended stream's threads still held come back to the pool
// only once nothing refers to them: the next stream, served by the same
// threads from the same pool, carries its bytes intact both ways.
TEST_P(PipeEndingTest, BuffersTheEndedStreamHeldServeTheNextOneIntact) {
    static auto* threads = new tandem::tunnel::PlainIoPool(2);
    tandem::tunnel::BufferPool buffers(64);
    PipeLimits l = limits(16384, 16 << 20);
    l.pool = threads;
    l.buffers = &buffers;
    makePipe(l);
    stream->window = 0;
    const std::string firstUp = pattern(8 << 20, 8), first = pattern(8 << 20, 9);
    writeAll(firstUp);
    for (std::size_t off = 0; off < first.size(); off += 16384) stream->deliver(first.substr(off, 16384));
    runFor(std::chrono::milliseconds(50));
    ASSERT_GT(buffers.out(), 0u) << "bytes wait in the pipe both ways";

    switch (GetParam()) {
        case Ending::PeerResets: stream->peerReset(); break;
        case Ending::OwnerAborts: pipe->abort(); break;
        case Ending::OwnerLetsGo: pipe.reset(); break;
        case Ending::ApplicationResets:
            peer.set_option(asio::socket_base::linger(true, 0));
            peer.close();
            ASSERT_TRUE(runUntil([&] { return stream->resetCalled; }));
            break;
    }
    // The next stream starts at once, while the first one's socket thread
    // may still be finishing with its buffers.
    std::error_code ignored;
    peer.close(ignored);
    peer = tcp::socket(io);
    connectPair();
    received.clear();
    readError = {};
    writeDone = false;
    makePipe(l);
    readAll();
    const std::string up = pattern(4 << 20, 10), down = pattern(4 << 20, 11);
    carryBothWays(up, down);
    // Both streams hold nothing once idle or gone.
    EXPECT_TRUE(runUntil([&] { return buffers.out() == 0; }, std::chrono::seconds(2))) << buffers.out();
    pipe->abort();
    pipe.reset();
    runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, buffers.out());
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeEndingTest,
                         ::testing::Values(Ending::PeerResets, Ending::OwnerAborts, Ending::OwnerLetsGo,
                                           Ending::ApplicationResets),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             switch (info.param) {
                                 case Ending::PeerResets: return "PeerResets";
                                 case Ending::OwnerAborts: return "OwnerAborts";
                                 case Ending::OwnerLetsGo: return "OwnerLetsGo";
                                 case Ending::ApplicationResets: return "ApplicationResets";
                             }
                             return "";
                         });

}  // namespace
