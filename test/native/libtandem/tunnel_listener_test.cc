// A tunnel's listener and its streams, on a real context against a fake session.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/future.hpp"
#include "tunnel/tcp_tunnel.hpp"
#include "tunnel_fakes.hpp"

namespace {

using asio::ip::tcp;
using tandem::test::FakeHost;
using tandem::test::FakeStream;
using tandem::tunnel::TcpTunnel;
using namespace std::chrono_literals;

// The context and the local sockets are real, the session is a fake. The fake's state is read on
// the context's I/O thread through onIo() and eventually(), while the local application's sockets
// are used from the test thread.
class TunnelTest : public ::testing::Test {
public:
    void SetUp() override {
        client = tandem_client_new();
        ASSERT_NE(nullptr, client);
        context = client->context;
        // The fake posts its answers to this io_context, so they reach the tunnel on the context's
        // own I/O thread.
        host = std::make_shared<FakeHost>(context->io());
        host->services = {"http"};
        tunnel = TcpTunnel::create(context);
    }
    // The host refers to the context's io_context, so it is let go before the context, and the
    // client is freed last.
    void TearDown() override {
        tunnel.reset();
        host.reset();
        context.reset();
        tandem_client_free(client);
    }

    // Runs fn on the context's I/O thread and waits for it.
    template <class F>
    auto onIo(F fn) {
        // The task's future carries back the result, or an exception such as the one from at(),
        // which is then thrown on the test thread.
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        context->post([&task] { task(); });
        return result.get();
    }
    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds bound = 5s) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        // Each check is a separate task on the I/O thread. The sleep is on the test thread, so the
        // tunnel's handlers can run between two checks.
        while (!onIo(pred)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    TandemClientError open(std::shared_ptr<tandem::session::StreamHost> h, const std::string& service,
                           std::uint16_t port = 0) {
        // Each call has a future of its own, so a late result cannot be mistaken for that of
        // another call. The host is a parameter so that a test can pass none.
        TandemClientFuture* f = tandem_client_future_new(client);
        tunnel->open(std::move(h), service, port, tandem::arm(f));
        TandemClientError code = tandem_client_future_timed_wait(f, 5000);
        tandem_client_future_free(f);
        return code;
    }
    TandemClientError open(const std::string& service, std::uint16_t port = 0) { return open(host, service, port); }
    TandemClientError close() {
        TandemClientFuture* f = tandem_client_future_new(client);
        tunnel->close(tandem::arm(f));
        TandemClientError code = tandem_client_future_timed_wait(f, 5000);
        tandem_client_future_free(f);
        return code;
    }

    // A local application's connection to the tunnel (blocking, on the test thread).
    std::error_code connect(tcp::socket& s, const char* address, std::uint16_t port) {
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
        return ec;
    }
    // Streams count in the order they were opened. Null means that the stream did not appear in
    // time, so callers check the result before using it.
    std::shared_ptr<FakeStream> streamAt(std::size_t i) {
        if (!eventually([&] { return host->streams.size() > i; })) return nullptr;
        return onIo([&] { return host->streams[i]; });
    }
    // Whether the tunnel side ended the connection (EOF or reset) within the bound.
    bool endsSoon(tcp::socket& s) {
        // Non-blocking, so that a connection which stays open cannot hold the loop past its
        // deadline. Bytes that arrive are dropped, and would_block only means that nothing has
        // happened yet. The socket stays in this mode afterwards.
        s.non_blocking(true);
        char c;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            s.read_some(asio::buffer(&c, 1), ec);
            if (ec && ec != asio::error::would_block) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    static std::uint16_t freePort() {
        asio::io_context io;
        // Port 0 lets the system choose; the acceptor closes on return, so that the tunnel can
        // bind the number itself. It never took a connection, so none lingers on the port.
        tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        return a.local_endpoint().port();
    }

    TandemClient* client = nullptr;
    std::shared_ptr<tandem::Context> context;
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<TcpTunnel> tunnel;
    // Never run: the sockets made on it use blocking or non-blocking calls, not handlers.
    asio::io_context appIo;
};

TEST_F(TunnelTest, ListensOnLoopbackOnlyAndCarriesBytesOfEachConnection) {
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, open("http"));
    const std::uint16_t port = tunnel->localPort();
    ASSERT_NE(0, port);

    tcp::socket app(appIo);
    ASSERT_FALSE(connect(app, "127.0.0.1", port));
    // Sent without waiting for the stream, so the bytes may be at the tunnel before there is a
    // stream to pass them to; they must arrive all the same.
    asio::write(app, asio::buffer(std::string("GET /")));
    auto stream = streamAt(0);
    ASSERT_TRUE(stream);
    EXPECT_EQ("http", onIo([&] { return host->openedFor.at(0); }));
    ASSERT_TRUE(eventually([&] { return stream->written == "GET /"; }));
    // Plays the device's side. It runs on the I/O thread because deliver() calls the tunnel's
    // handlers directly.
    onIo([&] {
        stream->deliver("page");
        return 0;
    });
    std::string got(4, '\0');
    asio::read(app, asio::buffer(got));
    EXPECT_EQ("page", got);

    // Another loopback address reaches the same host but not the tunnel.
    tcp::socket other(appIo);
    EXPECT_EQ(asio::error::connection_refused, connect(other, "127.0.0.2", port));
}

// arrange changes the host, service or port that the open will be given, or the fixture itself.
// Its last argument keeps alive whatever must last through the open.
struct OpenFailure {
    const char* name;
    std::function<void(TunnelTest&, std::shared_ptr<tandem::session::StreamHost>&, std::string&,
                       std::uint16_t&, std::shared_ptr<void>&)>
        arrange;
    TandemClientError expected;
};

class TunnelOpenFailureTest : public TunnelTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(TunnelOpenFailureTest, ReportsItsOwnCodeAndDoesNotListen) {
    std::shared_ptr<tandem::session::StreamHost> h = host;
    std::string service = "http";
    std::uint16_t port = 0;
    // Lives to the end of the test, so the port in the PortInUse case is still taken during the
    // open.
    std::shared_ptr<void> keep;
    GetParam().arrange(*this, h, service, port, keep);
    EXPECT_EQ(GetParam().expected, open(h, service, port));
    // In the AlreadyOpen case the tunnel rightly has a port from the first open, and another open
    // would fail again, so these checks are for the other cases.
    if (GetParam().expected != TANDEM_CLIENT_EC_INVALID_STATE) {
        EXPECT_EQ(0, tunnel->localPort());
        // A failed open leaves the tunnel usable.
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, open("http"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelOpenFailureTest,
    ::testing::Values(
        OpenFailure{"NoSession", [](auto&, auto& h, auto&, auto&, auto&) { h.reset(); },
                    TANDEM_CLIENT_EC_NOT_CONNECTED},
        OpenFailure{"UnknownService", [](auto&, auto&, auto& s, auto&, auto&) { s = "ssh"; },
                    TANDEM_CLIENT_EC_UNKNOWN_SERVICE},
        OpenFailure{"PortInUse",
                    [](TunnelTest& t, auto&, auto&, std::uint16_t& port, std::shared_ptr<void>& keep) {
                        // Takes a port and listens on it, so that the tunnel's bind to the same
                        // address and port must fail.
                        auto a = std::make_shared<tcp::acceptor>(
                            t.appIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
                        port = a->local_endpoint().port();
                        keep = a;
                    },
                    TANDEM_CLIENT_EC_PORT_IN_USE},
        OpenFailure{"AlreadyOpen", [](TunnelTest& t, auto&, auto&, auto&, auto&) {
                        // The open under test is thus the second one on this tunnel.
                        ASSERT_EQ(TANDEM_CLIENT_EC_OK, t.open("http"));
                    },
                    TANDEM_CLIENT_EC_INVALID_STATE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, UsesAnExplicitPortAsGivenAndAgainAfterClose) {
    const std::uint16_t port = freePort();
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, open("http", port));
    EXPECT_EQ(port, tunnel->localPort());
    {
        // A connection that ends leaves its local port in TIME_WAIT for a while.
        tcp::socket app(appIo);
        ASSERT_FALSE(connect(app, "127.0.0.1", port));
        // A stream shows that the tunnel has accepted the connection, so close() has a live one to
        // end.
        ASSERT_TRUE(streamAt(0));
    }
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, close());
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, open("http", port));
    EXPECT_EQ(port, tunnel->localPort());
}

// Every way a tunnel ends must stop the listener and end its live streams.
// Only a close forgets the port; otherwise the tunnel goes on reporting it.
struct Ending {
    const char* name;
    // Brings the end about, perhaps without waiting for it to take effect; the test does that
    // itself.
    std::function<void(TunnelTest&)> end;
    bool keepsPort;
};

class TunnelEndingTest : public TunnelTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(TunnelEndingTest, StopsTheListenerAndEndsEveryStream) {
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, open("http"));
    const std::uint16_t port = tunnel->localPort();
    tcp::socket a(appIo), b(appIo);
    ASSERT_FALSE(connect(a, "127.0.0.1", port));
    ASSERT_FALSE(connect(b, "127.0.0.1", port));
    // Both streams must be open before the end. Which one belongs to which socket does not matter
    // here.
    auto sa = streamAt(0), sb = streamAt(1);
    ASSERT_TRUE(sa && sb);

    GetParam().end(*this);

    // Reaching zero is awaited, since an ending such as release() reports no completion. The
    // checks below build on it.
    ASSERT_TRUE(eventually([&] { return tunnel->streamCount() == 0; }));
    EXPECT_EQ(GetParam().keepsPort ? port : 0, tunnel->localPort());
    EXPECT_TRUE(endsSoon(a));
    EXPECT_TRUE(endsSoon(b));
    tcp::socket late(appIo);
    // Any error will do, as connect() returns an error code that is true on failure.
    EXPECT_TRUE(connect(late, "127.0.0.1", port));
    // The fake empties its own list when the session ends; after the other endings, the tunnel
    // must have removed its handler itself.
    EXPECT_EQ(0u, onIo([&] { return host->endHandlerCount(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelEndingTest,
    ::testing::Values(
        Ending{"Close", [](TunnelTest& t) { ASSERT_EQ(TANDEM_CLIENT_EC_OK, t.close()); }, false},
        Ending{"SessionEnds", [](TunnelTest& t) { t.onIo([&] { t.host->end(); return 0; }); }, true},
        Ending{"ContextStops", [](TunnelTest& t) { tandem_client_stop(t.client); }, true},
        Ending{"Release", [](TunnelTest& t) { t.tunnel->release(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, CloseResetsStreamsTowardsTheDevice) {
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, open("http"));
    tcp::socket app(appIo);
    ASSERT_FALSE(connect(app, "127.0.0.1", tunnel->localPort()));
    auto stream = streamAt(0);
    ASSERT_TRUE(stream);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, close());
    // The test's own pointer keeps the fake stream alive after the tunnel has let go of it.
    EXPECT_TRUE(onIo([&] { return stream->resetCalled; }));
}

TEST_F(TunnelTest, ReleaseWithAnOpenPendingResolvesItAndLeavesNothingBehind) {
    // The fake now parks each query's callback without calling it, which keeps the open pending.
    host->answerQueries = false;
    TandemClientFuture* f = tandem_client_future_new(client);
    tunnel->open(host, "http", 0, tandem::arm(f));
    EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_timed_wait(f, 50));
    std::weak_ptr<TcpTunnel> weak = tunnel;
    // From another thread, as a finalizer might.
    std::thread([t = std::move(tunnel)] { t->release(); }).join();
    EXPECT_EQ(TANDEM_CLIENT_EC_ABORTED, tandem_client_future_timed_wait(f, 5000));
    tandem_client_future_free(f);
    // The thread took the fixture's pointer with it, so only something internal could still hold
    // the tunnel. The fake still has the parked callback, so this also shows that the callback
    // does not keep the tunnel alive.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(TunnelTest, AnOpenTheDeviceNeverAnswersTimesOutAndLeavesNothingListening) {
    host->answerQueries = false;
    // Replaces the fixture's tunnel with one that gives up after 100 ms, before the wait inside
    // open() does.
    tunnel = TcpTunnel::create(context, {}, 100ms);
    EXPECT_EQ(TANDEM_CLIENT_EC_TIMED_OUT, open("http"));
    EXPECT_EQ(0, tunnel->localPort());
    EXPECT_EQ(0u, onIo([&] { return host->endHandlerCount(); }));
    // The tunnel is idle again: a later open that is answered succeeds.
    host->answerQueries = true;
    // The first query is still parked; only this new one gets an answer.
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, open("http"));
    EXPECT_NE(0, tunnel->localPort());
}

TEST_F(TunnelTest, StreamTheDeviceRefusesResetsThatConnectionOnly) {
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, open("http"));
    // Set on the I/O thread, where openStream() reads it.
    onIo([&] {
        host->streamRefusal = TANDEM_CLIENT_EC_STREAM_REFUSED;
        return 0;
    });
    tcp::socket refused(appIo);
    // The connect itself succeeds: the listener accepts first, and the refusal shows only when the
    // connection ends.
    ASSERT_FALSE(connect(refused, "127.0.0.1", tunnel->localPort()));
    EXPECT_TRUE(endsSoon(refused));

    onIo([&] {
        host->streamRefusal = TANDEM_CLIENT_EC_OK;
        return 0;
    });
    tcp::socket next(appIo);
    ASSERT_FALSE(connect(next, "127.0.0.1", tunnel->localPort()));
    // Index 0 although this is the second connection: the fake returns from a refused open before
    // adding a stream to its list.
    auto stream = streamAt(0);
    ASSERT_TRUE(stream);
    asio::write(next, asio::buffer(std::string("still here")));
    EXPECT_TRUE(eventually([&] { return stream->written == "still here"; }));
}

}  // namespace
