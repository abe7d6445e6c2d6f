// The multiplexed session over real TLS on loopback: credit flow control,
// streams that do not hold each other up, half close and reset, service
// queries, keepalive against a silent peer, malformed input, graceful close.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/keys.hpp"
#include "io_wait.hpp"
#include "session/session.hpp"
#include "tls/tls_channel.hpp"
#include "tls/tls_config.hpp"
#include "tunnel/plain_io_pool.hpp"
#include "tunnel/stream_pipe.hpp"
#include "wire/frame.hpp"
#include "wire/hello.hpp"

namespace {

using namespace std::chrono_literals;
using tandem::session::Session;
using tandem::session::SessionConfig;
using tandem::session::Stream;
using tandem::tls::TlsChannel;

// A consumer that counts what it gets and consumes only when told to.
struct Sink {
    // Counted over all deliveries, so a test can compare it with the sender's `sent` or `total`
    // however the bytes were split into frames.
    std::size_t received = 0;
    // A running hash in which each byte is mixed in after multiplying by 31, so order matters:
    // bytes 1, 2 give 33 and bytes 2, 1 give 63. It matches the source's sum only if the same
    // bytes came in the same order.
    std::uint64_t sum = 0;
    bool ended = false;
    // -1 means that no reset has come; the tests wait for it to change.
    TandemClientError reset = -1;
    bool autoConsume = true;
    std::shared_ptr<Stream> stream;
    // The handlers capture `this`, so the sink must stay at its address for as long as the stream
    // may call them. The fixture keeps sinks in a list for that reason.
    void attach(std::shared_ptr<Stream> s) {
        stream = s;
        Stream::Handlers h;
        h.data = [this](asio::const_buffer b) {
            auto* p = static_cast<const std::uint8_t*>(b.data());
            for (std::size_t i = 0; i < b.size(); ++i) sum = sum * 31 + p[i];
            received += b.size();
            // Hands the credit back at once. With autoConsume off the bytes are only counted, and
            // the sender runs dry after one window.
            if (autoConsume) stream->consumed(b.size());
        };
        h.end = [this] { ended = true; };
        h.reset = [this](TandemClientError ec) { reset = ec; };
        s->setHandlers(h);
    }
};

// Writes `total` patterned bytes as the window allows: copied from one
// chunk, or, with `lendSizes`, lent from buffers of those sizes in turn, each
// offered again from where the stream stopped taking, as a tunnel lends its reads.
struct Source {
    std::shared_ptr<Stream> stream;
    // `sent` counts the bytes the stream took, not those offered; it is also the position from
    // which the pattern goes on.
    std::size_t total = 0, sent = 0;
    std::uint64_t sum = 0;
    std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(64 * 1024);
    std::vector<std::size_t> lendSizes;
    // The buffer now being lent. The source holds its own reference between calls, because a
    // partly taken buffer has to be offered again.
    std::shared_ptr<std::vector<std::uint8_t>> lent;
    std::size_t lentOffset = 0;
    // Weak references to each buffer ever lent, so that watching them does not keep them alive.
    // The length of this list also picks the next size from lendSizes.
    std::vector<std::weak_ptr<std::vector<std::uint8_t>>> lentBuffers;
    // True once nobody holds any lent buffer, neither this source nor the stream. It can become
    // true only after pumpLent has finished and dropped its own reference.
    bool lentBuffersLetGo() const {
        for (const auto& w : lentBuffers)
            if (!w.expired()) return false;
        return true;
    }
    // Sets the writable handler before the first pump, so that a pump cut short by a full window
    // is taken up again when the stream has room.
    void start(std::shared_ptr<Stream> s, std::size_t n) {
        stream = s;
        total = n;
        Stream::Handlers h;
        h.writable = [this] { pump(); };
        s->setHandlers(h);
        pump();
    }
    void pump() {
        if (!lendSizes.empty()) return pumpLent();
        // Runs until all is taken or the window is full. A short write ends the loop, and the
        // writable handler calls pump again later.
        while (sent < total) {
            const std::size_t n = std::min(chunk.size(), total - sent);
            // The value depends on the position in the whole transfer, not in the chunk. After a
            // short write the same bytes are made again for the part that was not taken: with sent
            // at 1000, chunk[0] is 7000 mod 256 = 88, whatever was offered before.
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) * 7);
            const std::size_t took = stream->write(asio::buffer(chunk.data(), n));
            // Only the bytes taken enter the sum; the rest are offered again and would otherwise
            // be counted twice.
            for (std::size_t i = 0; i < took; ++i) sum = sum * 31 + chunk[i];
            sent += took;
            if (took < n) return;
        }
    }
    void pumpLent() {
        while (sent < total) {
            // A new buffer is made only when the last one was taken whole. Otherwise the loop goes
            // on inside the old one at lentOffset.
            if (!lent || lentOffset == lent->size()) {
                // The sizes are used in turn: with five sizes the first buffer gets size 0 of the
                // list, the fifth size 4, the sixth size 0 again. The last buffer is cut to what
                // is left of `total`.
                const std::size_t n = std::min(lendSizes[lentBuffers.size() % lendSizes.size()], total - sent);
                lent = std::make_shared<std::vector<std::uint8_t>>(n);
                // `sent` is where this buffer starts in the transfer, since the one before it was
                // taken to its end.
                for (std::size_t i = 0; i < n; ++i) (*lent)[i] = static_cast<std::uint8_t>((sent + i) * 7);
                lentOffset = 0;
                lentBuffers.push_back(lent);
            }
            const std::size_t offered = lent->size() - lentOffset;
            // The shared pointer goes along with the bytes, so the stream can keep the buffer
            // alive for as long as it still refers to them.
            const std::size_t took = stream->writeLent(asio::buffer(lent->data() + lentOffset, offered), lent);
            for (std::size_t i = 0; i < took; ++i) sum = sum * 31 + (*lent)[lentOffset + i];
            lentOffset += took;
            sent += took;
            // The window is full. `lent` and lentOffset stay as they are, and the next writable
            // call offers the remainder.
            if (took < offered) return;
        }
        // Drops the source's own reference to the last buffer; without this lentBuffersLetGo could
        // never become true.
        lent.reset();
    }
};

// Holds both ends of a connection in one process and on one io_context. Callbacks of channels and
// sessions run only while a test runs `io`, through runUntil or run_for, so between those calls
// nothing on the test's side changes.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture owns keys, certificate and context; the channels are given raw pointers to
        // them, so these members have to outlive every channel made from them.
        clientKey = tandem::crypto::generateKey();
        clientCert = tandem::crypto::selfSignedCertificate(clientKey.get(), "c");
        deviceKey = tandem::crypto::generateKey();
        serverCtx = tandem::tls::makeServerContext(deviceKey.get(), "d");
        ASSERT_TRUE(serverCtx);
    }

    // Runs `io` until `done` holds or the bound passes, and returns whether it held. Tests assert
    // on the result, so a callback that does not come fails the test instead of hanging it.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
        return tandem::test::runUntil(io, done, bound);
    }

    // The two ends of a loopback TCP connection.
    void socketPair(asio::ip::tcp::socket& cs, asio::ip::tcp::socket& ds) {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // the client then asks the acceptor for the port it got.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        // This local `accepted` hides the fixture's list of streams of the same name.
        bool connected = false, accepted = false;
        // Connect and accept are both asynchronous and started before `io` runs, so one thread can
        // complete the two of them.
        cs.async_connect(acceptor.local_endpoint(), [&](const std::error_code& ec) { connected = !ec; });
        acceptor.async_accept(ds, [&](const std::error_code& ec) { accepted = !ec; });
        ASSERT_TRUE(runUntil([&] { return connected && accepted; }));
    }

    // Two TLS channels, handshaken, over a loopback TCP connection.
    void connectTls() {
        asio::ip::tcp::socket cs(io), ds(io);
        socketPair(cs, ds);
        clientTls = TlsChannel::makeClient(tandem::makeTcpByteStream(std::move(cs)), clientKey.get(),
                                           clientCert.get());
        deviceTls = TlsChannel::makeServer(tandem::makeTcpByteStream(std::move(ds)), serverCtx.get());
        // -1 stands for an outcome that has not come yet. It differs from every code compared
        // here, including the one for success.
        TandemClientError c = -1, d = -1;
        // Both handshakes are started before `io` runs, because each side needs the other's
        // messages to get on.
        clientTls->handshake([&](TandemClientError ec) { c = ec; });
        deviceTls->handshake([&](TandemClientError ec) { d = ec; });
        ASSERT_TRUE(runUntil([&] { return c != -1 && d != -1; }));
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, c);
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, d);
        // Each side must see the fingerprint of the key that the other really holds, which shows
        // that the client's certificate was asked for and received too.
        EXPECT_EQ(tandem::crypto::fingerprint(deviceKey.get()), clientTls->peerFingerprint());
        EXPECT_EQ(tandem::crypto::fingerprint(clientKey.get()), deviceTls->peerFingerprint());
    }

    // Makes the TLS pair, then a session on each end with the same config, and returns once both
    // have the hello behind them. `adjust` may change the device's hooks before they are handed
    // over, as the punch tests do.
    void connectSessions(SessionConfig config = {}, std::function<void(Session::DeviceHooks&)> adjust = {}) {
        connectTls();
        client = Session::create(clientTls, Session::Role::Client, config);
        device = Session::create(deviceTls, Session::Role::Device, config);
        Session::DeviceHooks hooks;
        hooks.hello = [](const tandem::wire::ClientHello&) { return tandem::wire::HelloReply{}; };
        hooks.offers = [](const std::string& s) { return s == "svc"; };
        // Streams are listed in the order the device accepts them and are not removed, so the n-th
        // stream opened by a test is accepted[n - 1], even after earlier ones have closed.
        hooks.accept = [this](const std::string&, std::shared_ptr<Stream> s) { accepted.push_back(s); };
        if (adjust) adjust(hooks);
        device->startDevice(hooks, [this](TandemClientError ec, const tandem::wire::ClientHello&) { helloD = ec; });
        client->startClient({}, [this](TandemClientError ec, const tandem::wire::HelloReply&) { helloC = ec; });
        ASSERT_TRUE(runUntil([&] { return helloC != -1 && helloD != -1; }));
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, helloC);
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, helloD);
        // Set only after the hello, so clientEnd and deviceEnd stay at -1 until an established
        // session ends. Tests use that to check that a session is still going.
        client->setEndCallback([this](TandemClientError why) { clientEnd = why; });
        device->setEndCallback([this](TandemClientError why) { deviceEnd = why; });
    }

    // Opens a stream from the client and runs `io` until the answer is in. Returns null if none
    // came or the open failed. That does not mean the device's accept hook has been seen to run,
    // so callers also wait for `accepted` to grow.
    std::shared_ptr<Stream> open(const std::string& service = "svc") {
        std::shared_ptr<Stream> s;
        TandemClientError code = -1;
        client->openStream(service, [&](TandemClientError ec, std::shared_ptr<Stream> st) {
            code = ec;
            s = st;
        });
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(runUntil([&] { return code != -1; }));
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, code);
        return s;
    }

    // Ends whatever sessions a test left, then runs `io` a little longer, so that last callbacks
    // reach the sinks, sources and kept objects while these still exist. Members are destroyed
    // only after TearDown.
    void TearDown() override {
        if (client) client->abort(TANDEM_CLIENT_EC_ABORTED);
        if (device) device->abort(TANDEM_CLIENT_EC_ABORTED);
        io.run_for(20ms);
    }

    // Declared first and so destroyed last: the channels, sessions and kept sockets below belong
    // to this context and must go before it.
    asio::io_context io;
    tandem::crypto::PKey clientKey, deviceKey;
    tandem::crypto::Certificate clientCert;
    tandem::tls::SslCtx serverCtx;
    std::shared_ptr<TlsChannel> clientTls, deviceTls;
    std::shared_ptr<Session> client, device;
    std::vector<std::shared_ptr<Stream>> accepted;
    TandemClientError clientEnd = -1, deviceEnd = -1;
    TandemClientError helloC = -1, helloD = -1;
    // Consumers live as long as the sessions, whose last callbacks reach them.
    std::list<Sink> sinks;
    // A list, like `sinks`, because handlers hold the address of their element and adding to a
    // list does not move the others.
    std::list<Source> sources;
    Sink& sink() { return sinks.emplace_back(); }
    Source& source() { return sources.emplace_back(); }
    // Whatever else a test's handlers reach, kept until TearDown has run them.
    std::list<std::shared_ptr<void>> kept;
    // Takes ownership for the fixture and returns a plain reference. The shared_ptr<void> still
    // destroys the object as a T, since the deleter was fixed when the pointer was first made.
    template <class T>
    T& keep(std::shared_ptr<T> p) {
        kept.push_back(p);
        return *p;
    }
};

// With a window of 64 KiB and 1 MiB to send, the transfer needs sixteen windows and cannot finish
// unless credit comes back.
TEST_F(SessionTest, UnconsumedDataIsBoundedByTheWindowAndFlowsOnceConsumed) {
    SessionConfig config;
    config.streamWindow = 64 * 1024;
    connectSessions(config);
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    Sink& sink = this->sink();
    // Set before attach, so that not one byte is consumed by the handler.
    sink.autoConsume = false;
    sink.attach(accepted[0]);
    Source& source = this->source();
    source.start(s, 1 << 20);
    // Runs for a fixed time instead of until a condition, since the point is that nothing more
    // comes after the first window.
    io.run_for(100ms);
    EXPECT_EQ(64u * 1024, source.sent);
    EXPECT_EQ(64u * 1024, sink.received);
    // Consuming grants the window back and the rest follows.
    sink.autoConsume = true;
    // The bytes already received were never consumed, so their credit is returned by hand. Turning
    // autoConsume on is not enough: with the window at zero no data would arrive to set it off.
    sink.stream->consumed(sink.received);
    ASSERT_TRUE(runUntil([&] { return sink.received == source.total; }));
    EXPECT_EQ(source.sum, sink.sum);
}

// The client's window grows while its consumer keeps up, so that a fast pipe
// holds more than one first window in flight; a consumer that then stops
// holds no more than the ceiling.
TEST_F(SessionTest, AWindowGrowsWhileItsConsumerKeepsUpAndNoFurther) {
    SessionConfig config;
    config.streamWindow = 64 * 1024;
    config.maxStreamWindow = 256 * 1024;
    connectSessions(config);
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    // The data flows from device to client here, so it is the client's receive window that is
    // tested.
    Sink& atClient = sink();
    atClient.attach(s);
    Source& atDevice = source();
    atDevice.start(accepted[0], 64 << 20);  // more than flows in this test
    // 2 MiB is 32 first windows, all consumed at once, which gives the window its chance to grow.
    ASSERT_TRUE(runUntil([&] { return atClient.received >= (2u << 20); }));
    atClient.autoConsume = false;
    // Everything received so far has been consumed, so what still comes after this point is just
    // what the window lets in. A window that had stayed at its first size would let in 64 KiB at
    // the most.
    const std::size_t consumed = atClient.received;
    io.run_for(200ms);
    const std::size_t held = atClient.received - consumed;
    EXPECT_GT(held, 64u * 1024) << "the window did not grow";
    EXPECT_LE(held, 256u * 1024) << "the sender went past the window";
}

// Lent writes go out from the writer's buffers: whole frames of them sealed
// where they lie, between copied tails and frames, in order; and each buffer
// is let go once what it lent is sent. A small window makes the stream take
// parts of buffers.
TEST_F(SessionTest, LentWritesArriveInOrderAndLetTheirBuffersGo) {
    namespace wire = tandem::wire;
    SessionConfig config;
    config.streamWindow = 48 * 1024;
    connectSessions(config);
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    Sink& atDevice = sink();
    atDevice.attach(accepted[0]);
    Source& atClient = source();
    // Too short to lend, exactly three frames, three and a tail, five and a
    // tail, a pool buffer's worth.
    atClient.lendSizes = {100, 3 * wire::kRecordPayload, 3 * wire::kRecordPayload + 100,
                          5 * wire::kRecordPayload + 7, 64 * 1024};
    atClient.start(s, 8 << 20);
    ASSERT_TRUE(runUntil([&] { return atDevice.received == atClient.total; }, 20000ms));
    EXPECT_EQ(atClient.sum, atDevice.sum) << "the bytes changed or changed places on the way";
    // Waits apart from the arrival of the data, because the writer may learn that its last write
    // is done only after the device has read the bytes.
    EXPECT_TRUE(runUntil([&] { return atClient.lentBuffersLetGo(); })) << "a lent buffer is still held";
    EXPECT_EQ(-1, clientEnd);
}

// Two streams share one connection. One consumer takes nothing while 16 MiB, 64 windows' worth,
// must still pass on the other.
TEST_F(SessionTest, AStalledStreamDoesNotHoldUpAnother) {
    SessionConfig config;
    config.streamWindow = 256 * 1024;
    connectSessions(config);
    auto stalled = open();
    auto busy = open();
    ASSERT_TRUE(stalled && busy);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 2; }));
    Sink& stalledSink = sink();
    Sink& busySink = sink();
    stalledSink.autoConsume = false;
    // accepted[0] belongs to `stalled`, because that stream was opened first.
    stalledSink.attach(accepted[0]);
    busySink.attach(accepted[1]);
    Source& stalledSource = source();
    Source& busySource = source();
    stalledSource.start(stalled, 4 << 20);
    busySource.start(busy, 16 << 20);
    ASSERT_TRUE(runUntil([&] { return busySink.received == busySource.total; }, 20000ms));
    EXPECT_EQ(busySource.sum, busySink.sum);
    // The stalled stream stands at exactly one window on both ends: the source put no more in, and
    // all it put in did arrive.
    EXPECT_EQ(256u * 1024, stalledSink.received);
    EXPECT_EQ(256u * 1024, stalledSource.sent);
}

// One session carries two streams: the first is closed one direction at a time, the second is
// reset by the device.
TEST_F(SessionTest, BytesHalfCloseAndResetPassThrough) {
    connectSessions();
    auto s = open();
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    Sink& atDevice = sink();
    Sink& atClient = sink();
    atDevice.attach(accepted[0]);
    atClient.attach(s);
    const std::string hello = "hello";
    EXPECT_EQ(hello.size(), s->write(asio::buffer(hello)));
    // Ends only the direction from client to device; the stream still receives, as the answer
    // below shows.
    s->halfClose();
    EXPECT_EQ(0u, s->write(asio::buffer(hello)));  // nothing after our half close
    ASSERT_TRUE(runUntil([&] { return atDevice.ended; }));
    EXPECT_EQ(hello.size(), atDevice.received);
    // The other direction stays open until the device closes it too.
    const std::string bye = "bye!";
    EXPECT_EQ(bye.size(), accepted[0]->write(asio::buffer(bye)));
    accepted[0]->halfClose();
    ASSERT_TRUE(runUntil([&] { return atClient.ended; }));
    EXPECT_EQ(bye.size(), atClient.received);

    auto r = open();
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 2; }));
    Sink& resetAtClient = sink();
    resetAtClient.attach(r);
    accepted[1]->reset();
    ASSERT_TRUE(runUntil([&] { return resetAtClient.reset != -1; }));
    // A stream reset by the peer takes no more bytes, and write says so by returning 0.
    EXPECT_EQ(0u, r->write(asio::buffer(hello)));
    EXPECT_EQ(-1, clientEnd);  // the session goes on
}

// The application end of a tunnel's local socket: sends a pattern and keeps
// what comes back, on the test's thread.
struct LocalApp {
    explicit LocalApp(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    // `out` has to stay unchanged until the write completes, since async_write only refers to it.
    // It is kept afterwards to be compared with what the other end received.
    std::string out, in;
    char chunk[65536];
    std::error_code readError, writeError;
    // Set when the write has ended, well or not; writeError tells which.
    bool written = false;
    void send(std::string bytes) {
        out = std::move(bytes);
        asio::async_write(socket, asio::buffer(out), [this](std::error_code ec, std::size_t) {
            writeError = ec;
            written = true;
            // Closing the sending side is what gives the other application its end of file. It
            // passes `ec`, so that a failure does not throw out of the handler.
            if (!ec) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        });
    }
    // Starts itself again after each read until an error ends the chain. End of file is such an
    // error, so a set readError means that no more will be added to `in`.
    void receive() {
        socket.async_read_some(asio::buffer(chunk), [this](std::error_code ec, std::size_t n) {
            in.append(chunk, n);
            if (ec) readError = ec;
            else receive();
        });
    }
};

// Makes bytes that show up a block lost, repeated or moved. Without the last term the values would
// repeat every 256 bytes; `i >> 13` changes them every 8192. With salt 1, positions 0 and 256 both
// give 1, and position 8192 gives 0. Different salts keep the two directions apart.
std::string pattern(std::size_t n, unsigned salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt) ^ (i >> 13));
    return s;
}

// Both ends of a stream spliced to local sockets, as a tunnel and the device
// do: bulk moves the sockets to the plaintext pool, so bytes and credit cross
// threads both ways. Then a session ends while a stalled application leaves
// bytes held on the pool's threads: every pipe ends and nothing is left.
TEST_F(SessionTest, PipesCarryBulkBothWaysAcrossThreadsAndEndWithTheSession) {
    connectSessions();
    auto& acceptor = keep(std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    // A pool of its own, so that the sockets change threads on any machine.
    static auto* pool = new tandem::tunnel::PlainIoPool(2);
    tandem::tunnel::PipeLimits limits;
    limits.pool = pool;
    // Joins a stream to an application through a real local socket pair: the application's end
    // connects, the accepted end goes to the pipe. `done` is a counter and not a flag, so a pipe
    // that reported its end twice would be noticed.
    auto splice = [&](std::shared_ptr<Stream> stream, LocalApp& app, int& done) {
        auto pipe = tandem::tunnel::StreamPipe::create(io.get_executor(), std::move(stream), [&done] { ++done; },
                                                       limits);
        asio::ip::tcp::socket theirs(io);
        // A blocking connect followed by a blocking accept works on one thread, because the
        // listening socket's queue completes the connection before accept is called.
        app.socket.connect(acceptor.local_endpoint());
        acceptor.accept(theirs);
        pipe->attach(std::move(theirs));
        return pipe;
    };
    struct Tunnel {
        explicit Tunnel(asio::io_context& io) : client(io), service(io) {}
        LocalApp client, service;
        int clientDone = 0, serviceDone = 0;
        std::shared_ptr<tandem::tunnel::StreamPipe> clientPipe, servicePipe;
    };
    // Opens a stream and puts a pipe on each end. An ASSERT in here leaves only the lambda, so the
    // test checks servicePipe, the last thing set, after each call.
    auto openTunnel = [&](Tunnel& t) {
        // `accepted` already holds the streams of earlier tunnels, so the new one is recognised by
        // growth and not by a fixed count.
        const std::size_t n = accepted.size();
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(runUntil([&] { return accepted.size() == n + 1; }));
        t.clientPipe = splice(s, t.client, t.clientDone);
        t.servicePipe = splice(accepted.back(), t.service, t.serviceDone);
    };

    Tunnel& bulk = keep(std::make_shared<Tunnel>(io));
    openTunnel(bulk);
    ASSERT_TRUE(bulk.servicePipe);
    bulk.client.send(pattern(6 << 20, 1));
    bulk.service.send(pattern(6 << 20, 2));
    bulk.client.receive();
    bulk.service.receive();
    // Both readers end only when the far application's shutdown has come through as a half close,
    // behind all its bytes.
    ASSERT_TRUE(runUntil([&] { return bulk.client.readError && bulk.service.readError; }, 20s));
    EXPECT_EQ(asio::error::eof, bulk.client.readError);
    EXPECT_EQ(asio::error::eof, bulk.service.readError);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of megabytes of
    // pattern.
    EXPECT_TRUE(bulk.service.in == bulk.client.out) << bulk.service.in.size() << " of " << bulk.client.out.size();
    EXPECT_TRUE(bulk.client.in == bulk.service.out) << bulk.client.in.size() << " of " << bulk.service.out.size();
    ASSERT_TRUE(runUntil([&] { return bulk.clientDone == 1 && bulk.serviceDone == 1; }));

    // The service pours out; the client's application reads nothing, so the
    // client pipe's socket thread holds a window's worth when the session ends.
    Tunnel& stalled = keep(std::make_shared<Tunnel>(io));
    openTunnel(stalled);
    ASSERT_TRUE(stalled.servicePipe);
    stalled.service.send(pattern(16 << 20, 3));
    stalled.client.send(pattern(16 << 20, 4));
    // Bytes queued in the client pipe show that the stall has reached it: its application has not
    // started to read.
    ASSERT_TRUE(runUntil([&] { return stalled.clientPipe->queuedBytes() > 0; }));
    io.run_for(50ms);
    // The service must still be in the middle of its 16 MiB, or the session would not be ending
    // with a transfer under way.
    ASSERT_FALSE(stalled.service.written);
    client->abort(TANDEM_CLIENT_EC_ABORTED);
    // Reading starts only now, after the abort, to drain what the sockets still hold and find out
    // how the connection ended.
    stalled.client.receive();
    stalled.service.receive();
    ASSERT_TRUE(runUntil([&] { return stalled.clientDone == 1 && stalled.serviceDone == 1; }));
    // (Every handler of the applications has run before they go.)
    ASSERT_TRUE(runUntil([&] {
        return stalled.client.readError && stalled.client.written && stalled.service.readError &&
               stalled.service.written;
    }));
    // A session lost mid-stream is no clean end: the reset reaches whichever
    // of the application's calls asks first.
    EXPECT_TRUE(stalled.client.readError == asio::error::connection_reset ||
                stalled.client.writeError == asio::error::connection_reset)
        << stalled.client.readError.message() << " / " << stalled.client.writeError.message();
    // Part of the service's data was lost with the session; had all of it arrived, the abort would
    // have come too late to test anything.
    EXPECT_LT(stalled.client.in.size(), stalled.service.out.size());
    EXPECT_TRUE(stalled.clientPipe->finished() && stalled.servicePipe->finished());
    // The bytes held for the stalled application are dropped with the pipe, not kept waiting for a
    // reader.
    EXPECT_EQ(0u, stalled.clientPipe->queuedBytes());
}

TEST_F(SessionTest, ServicesAreQueriedAndUnknownOnesRefused) {
    connectSessions();
    struct Case {
        const char* service;
        TandemClientError query;
        // Kept apart from `query`, because the last case gets a different code from each call.
        TandemClientError open;
    };
    const Case cases[] = {
        {"svc", TANDEM_CLIENT_EC_OK, TANDEM_CLIENT_EC_OK},
        {"other", TANDEM_CLIENT_EC_UNKNOWN_SERVICE, TANDEM_CLIENT_EC_UNKNOWN_SERVICE},
        {"", TANDEM_CLIENT_EC_UNKNOWN_SERVICE, TANDEM_CLIENT_EC_INVALID_ARGUMENT},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.service);
        TandemClientError q = -1, o = -1;
        client->queryService(k.service, [&](TandemClientError ec) { q = ec; });
        // Issued without waiting for the query, so both requests are under way together and each
        // must get its own answer.
        client->openStream(k.service, [&](TandemClientError ec, std::shared_ptr<Stream>) { o = ec; });
        ASSERT_TRUE(runUntil([&] { return q != -1 && o != -1; }));
        EXPECT_EQ(k.query, q);
        EXPECT_EQ(k.open, o);
    }
}

// A graceful close has to reach everyone concerned: the closer's callback, both end callbacks, the
// end handlers and the streams still open.
TEST_F(SessionTest, CloseSendsGoawayAndEndsBothSidesWithinTheBound) {
    connectSessions();
    auto s = open();
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    Sink& atDevice = sink();
    Sink& atClient = sink();
    atDevice.attach(accepted[0]);
    atClient.attach(s);
    std::uint64_t handler = client->addEndHandler([] {});
    int endHandlerRuns = 0;
    client->addEndHandler([&] { ++endHandlerRuns; });
    // Removal goes by the number that addEndHandler returned; the second handler must stay and run
    // exactly once.
    client->removeEndHandler(handler);
    bool closed = false;
    auto t0 = std::chrono::steady_clock::now();
    client->close(tandem::wire::Code::Closed, [&] { closed = true; });
    ASSERT_TRUE(runUntil([&] { return closed && deviceEnd != -1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // the device answered; no wait for the bound
    EXPECT_EQ(TANDEM_CLIENT_EC_CONNECTION_CLOSED, deviceEnd);
    EXPECT_EQ(TANDEM_CLIENT_EC_CONNECTION_CLOSED, clientEnd);
    EXPECT_EQ(1, endHandlerRuns);
    // Only the fact of a reset is checked: the streams were open when the session closed, so their
    // consumers must be told.
    EXPECT_NE(-1, atDevice.reset);
    EXPECT_NE(-1, atClient.reset);
    // An end handler added afterwards still runs, posted.
    bool late = false;
    client->addEndHandler([&] { late = true; });
    EXPECT_TRUE(runUntil([&] { return late; }));
}

// A device that completes TLS and the hello and then goes silent: it never
// reads, so it never answers a ping.
TEST_F(SessionTest, ASilentPeerIsDroppedAfterTheIdleBound) {
    // Only the TLS channel exists on the device's end. Without a session there, nothing reads or
    // answers after the hello reply written by hand below.
    connectTls();
    SessionConfig config;
    config.keepaliveInterval = 50ms;
    // Six keepalive intervals, so several pings go unanswered before the bound is reached.
    config.idleTimeout = 300ms;
    client = Session::create(clientTls, Session::Role::Client, config);
    tandem::wire::Bytes reply;
    tandem::wire::encodeHelloReply(reply, {});
    // Can be written before the client starts: the reply waits in the connection until the
    // client's session reads it.
    deviceTls->write(std::move(reply));
    TandemClientError hello = -1;
    client->startClient({}, [&](TandemClientError ec, const tandem::wire::HelloReply&) { hello = ec; });
    ASSERT_TRUE(runUntil([&] { return hello != -1; }));
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, hello);
    client->setEndCallback([this](TandemClientError why) { clientEnd = why; });
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] { return clientEnd != -1; }, 3000ms));
    EXPECT_EQ(TANDEM_CLIENT_EC_TIMED_OUT, clientEnd);
    // The bound is 50 ms below the idle timeout, because t0 is taken a little after the hello
    // reply came in.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

// The device is played by hand: a proper hello reply, then the bytes of one case. Each case must
// end the client's session with the same code but with its own detail.
TEST_F(SessionTest, ABrokenPeerEndsTheSessionWithAProtocolError) {
    using namespace tandem::wire;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> after;  // what the fake device sends after its hello reply
        // Set for the cases that need a stream the client has asked for; they address it as stream
        // 1, the first of its session.
        bool openFirst;
        const char* detail;  // the cause that the session keeps for the logs
    };
    const std::vector<Case> cases = {
        {"unknown frame type", [](Bytes& b) { b.insert(b.end(), {99, 0, 0, 0, 0, 0, 0, 0}); }, false,
         "unknown frame type"},
        {"second hello reply", [](Bytes& b) { encodeHelloReply(b, {}); }, false, "unexpected hello reply"},
        {"accept for no open", [](Bytes& b) { encodeAccept(b, 41, 1000); }, false, "accept without an open"},
        {"data beyond the window",
         [](Bytes& b) {
             encodeAccept(b, 1, 1000);
             std::vector<std::uint8_t> big(16384, 1);
             // 80 frames of 16384 bytes make 1310720 bytes, more than the client's default window.
             // Nothing consumes them, so no credit comes back in between.
             for (int i = 0; i < 80; ++i) encodeData(b, 1, big.data(), big.size());
         },
         true, "data beyond the stream's window"},
        {"window past 2^31-1",
         [](Bytes& b) {
             // The accept already grants the largest window, so the update by 10 that follows must
             // go past it.
             encodeAccept(b, 1, kMaxWindow);
             encodeWindow(b, 1, 10);
         },
         true, "window update past the largest window"},
        {"punch answer whose candidate is cut short",
         [](Bytes& b) { b.insert(b.end(), {16, 0, 0, 6, 0, 0, 0, 0, 1, 0, 0, 1, 4, 10}); }, false,
         "malformed punch answer"},
        {"punch go with two bytes", [](Bytes& b) { b.insert(b.end(), {17, 0, 0, 2, 0, 0, 0, 0, 1, 1}); }, false,
         "malformed punch go"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a new connection, because the one before was ended by its error.
        connectTls();
        client = Session::create(clientTls, Session::Role::Client);
        Bytes reply;
        encodeHelloReply(reply, {});
        deviceTls->write(std::move(reply));
        TandemClientError hello = -1;
        client->startClient({}, [&](TandemClientError ec, const HelloReply&) { hello = ec; });
        ASSERT_TRUE(runUntil([&] { return hello != -1; }));
        // Clears what the previous case left; otherwise the wait below would be over at once.
        clientEnd = -1;
        client->setEndCallback([this](TandemClientError why) { clientEnd = why; });
        if (k.openFirst) client->openStream("svc", [](TandemClientError, std::shared_ptr<Stream>) {});
        // Lets the open go out first, so that the accept in `bad` answers a request already made.
        io.run_for(20ms);
        Bytes bad;
        k.after(bad);
        deviceTls->write(std::move(bad));
        ASSERT_TRUE(runUntil([&] { return clientEnd != -1; }));
        EXPECT_EQ(TANDEM_CLIENT_EC_PROTOCOL_ERROR, clientEnd);
        EXPECT_EQ(k.detail, client->endDetail());
        client->abort(TANDEM_CLIENT_EC_ABORTED);
        deviceTls->close();
        // Runs the last callbacks while the locals they refer to still exist, before the next
        // round replaces the channels.
        io.run_for(10ms);
        // Leaves the pointer null, so that after the last case TearDown has no session to abort.
        client.reset();
    }
}

// A failed handshake keeps its cause: OpenSSL's reason or the socket's.
TEST_F(SessionTest, AFailedHandshakeSaysWhy) {
    // The client's certificate carries its key but is signed by another.
    auto other = tandem::crypto::generateKey();
    auto forged = tandem::crypto::selfSignedCertificate(clientKey.get(), "c");
    // Signing again replaces the signature but not the key inside. The client can still prove that
    // it holds that key, so the certificate's signature is the one thing that does not verify.
    // X509_sign returns the signature's size, or 0 on failure.
    ASSERT_GT(X509_sign(forged.get(), other.get(), EVP_sha256()), 0);
    struct Case {
        const char* name;
        // What the device end does instead of a proper handshake, or null for one with a TlsChannel.
        std::function<void(asio::ip::tcp::socket&)> rawDevice;
        // Not owned: it points into clientCert or `forged`, which both outlive the loop.
        X509* clientCertificate;
        bool deviceSide;  // whose outcome is checked
        TandemClientError code;
        // Matched as a substring, since the full text of a reason can differ between library
        // builds and platforms.
        const char* failure;  // a part of the kept reason
    };
    const Case cases[] = {
        {"the peer does not speak TLS",
         [](asio::ip::tcp::socket& s) { asio::write(s, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n"))); },
         clientCert.get(), false, TANDEM_CLIENT_EC_HANDSHAKE_FAILED, "SSL routines"},
        {"the peer resets the connection",
         [](asio::ip::tcp::socket& s) {
             // Lingering for zero seconds makes close send a reset instead of an orderly end,
             // which the client would report differently.
             s.set_option(asio::socket_base::linger(true, 0));
             s.close();
         },
         clientCert.get(), false, TANDEM_CLIENT_EC_HANDSHAKE_FAILED, "reset"},
        {"the client's certificate does not verify", nullptr, forged.get(), true,
         TANDEM_CLIENT_EC_CERTIFICATE_REJECTED, "certificate signature failure"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        asio::ip::tcp::socket cs(io), ds(io);
        socketPair(cs, ds);
        clientTls = TlsChannel::makeClient(tandem::makeTcpByteStream(std::move(cs)), clientKey.get(),
                                           k.clientCertificate);
        ASSERT_TRUE(clientTls);
        TandemClientError c = -1, d = -1;
        clientTls->handshake([&](TandemClientError ec) { c = ec; });
        if (k.rawDevice) {
            io.run_for(20ms);  // the client hello is out
            k.rawDevice(ds);
        } else {
            deviceTls = TlsChannel::makeServer(tandem::makeTcpByteStream(std::move(ds)), serverCtx.get());
            deviceTls->handshake([&](TandemClientError ec) { d = ec; });
        }
        // Waits only for the side the case is about; the other may end in its own way, or have no
        // channel at all.
        ASSERT_TRUE(runUntil([&] { return k.deviceSide ? d != -1 : c != -1; }));
        const auto& channel = k.deviceSide ? deviceTls : clientTls;
        EXPECT_EQ(k.code, k.deviceSide ? d : c);
        EXPECT_NE(std::string::npos, channel->failure().find(k.failure)) << channel->failure();
        clientTls->close();
        // Null in the cases where a raw socket played the device.
        if (deviceTls) deviceTls->close();
        // Gives handlers that refer to this round's `c` and `d` a chance to run before these go
        // out of scope.
        io.run_for(10ms);
        clientTls.reset();
        deviceTls.reset();
    }
}

TEST_F(SessionTest, TheHelloDecidesAndARefusalCarriesItsCode) {
    connectTls();
    client = Session::create(clientTls, Session::Role::Client);
    device = Session::create(deviceTls, Session::Role::Device);
    tandem::wire::ClientHello seen;
    Session::DeviceHooks hooks;
    // The device's hook sees the client's hello and decides. A copy is kept to check that each
    // field arrived unchanged.
    hooks.hello = [&](const tandem::wire::ClientHello& h) {
        seen = h;
        tandem::wire::HelloReply r;
        r.code = tandem::wire::Code::TokenRejected;
        return r;
    };
    TandemClientError c = -1, d = -1;
    device->startDevice(hooks, [&](TandemClientError ec, const tandem::wire::ClientHello&) { d = ec; });
    // Has the length the wire format sets for a proof. The hook refuses whatever it is given, so
    // only its passage is tested and not its content.
    const std::string proof(tandem::wire::kTokenProofSize, 'x');
    client->startClient({1, "p", "d", proof}, [&](TandemClientError ec, const tandem::wire::HelloReply&) { c = ec; });
    ASSERT_TRUE(runUntil([&] { return c != -1 && d != -1; }));
    EXPECT_EQ(TANDEM_CLIENT_EC_TOKEN_REJECTED, c);
    // The refusing side reports the same code as the refused one, so both ends can tell why there
    // is no session.
    EXPECT_EQ(TANDEM_CLIENT_EC_TOKEN_REJECTED, d);
    EXPECT_EQ("p", seen.productId);
    EXPECT_EQ("d", seen.deviceId);
    EXPECT_EQ(proof, seen.proof);
    EXPECT_TRUE(client->ended());
    EXPECT_TRUE(device->ended());
}

}  // namespace

namespace {

using tandem::wire::PunchAnswer;
using tandem::wire::PunchOffer;

asio::ip::tcp::endpoint at(const char* address, unsigned short port) {
    return {asio::ip::make_address(address), port};
}

// What the client's offer got back.
struct Answered {
    TandemClientError code = -1;
    PunchAnswer answer;
};

}  // namespace

TEST_F(SessionTest, OffersToGoDirectAreAnsweredGoesReachTheDeviceAndOffersAreBounded) {
    std::vector<PunchOffer> offers;
    std::vector<std::uint8_t> goes;
    connectSessions({}, [&](Session::DeviceHooks& hooks) {
        hooks.punchOffer = [&](const PunchOffer& o) {
            offers.push_back(o);
            // The hook leaves the attempt number at 0; the client must still get its own number
            // back, so the device's session fills it in.
            return PunchAnswer{0, tandem::wire::Code::Ok, {at("198.18.1.20", 40001)}};
        };
        hooks.punchGo = [&](std::uint8_t attempt) { goes.push_back(attempt); };
    });
    std::vector<Answered> answers;
    for (std::uint8_t attempt = 1; attempt <= 5; ++attempt) {
        // The callback holds a reference into the vector, which the next emplace_back may
        // invalidate. That is why the loop waits for each answer before it makes another offer.
        Answered& a = answers.emplace_back();
        client->punchOffer(PunchOffer{attempt, {at("198.18.1.10", 40000), at("10.10.0.2", 40000)}},
                           [&a](TandemClientError code, const PunchAnswer& answer) {
                               a.code = code;
                               a.answer = answer;
                           });
        ASSERT_TRUE(runUntil([&] { return a.code != -1; }));
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, a.code);
        EXPECT_EQ(attempt, a.answer.attempt);
        // Sent after the refused fifth offer as well: the limit is on offers, and all five goes
        // are expected at the device.
        client->punchGo(attempt);
    }
    // A go has no answer, so the only sign of its arrival is the device's hook.
    ASSERT_TRUE(runUntil([&] { return goes.size() == 5; }));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5}), goes);
    ASSERT_EQ(4u, offers.size());  // the device's bound; the fifth is refused without it
    EXPECT_EQ((std::vector<asio::ip::tcp::endpoint>{at("198.18.1.10", 40000), at("10.10.0.2", 40000)}),
              offers[0].candidates);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tandem::wire::Code::Ok, answers[i].answer.code);
        EXPECT_EQ(std::vector<asio::ip::tcp::endpoint>{at("198.18.1.20", 40001)}, answers[i].answer.candidates);
    }
    EXPECT_EQ(tandem::wire::Code::StreamRefused, answers[4].answer.code);
    EXPECT_TRUE(answers[4].answer.candidates.empty());
    // Both sides go on as before.
    EXPECT_TRUE(client->established());
    EXPECT_TRUE(device->established());
}

// connectSessions sets no punch hooks unless asked, so this device has none and its session has to
// answer by itself.
TEST_F(SessionTest, ADeviceThatDoesNotPunchRefusesAndAnEndedSessionAnswersTheOffer) {
    connectSessions();
    Answered refused;
    client->punchOffer(PunchOffer{1, {at("198.18.1.10", 40000)}}, [&](TandemClientError code, const PunchAnswer& a) {
        refused.code = code;
        refused.answer = a;
    });
    ASSERT_TRUE(runUntil([&] { return refused.code != -1; }));
    // Two results are kept apart: the call succeeded because an answer came, and the answer itself
    // is a refusal.
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, refused.code);
    EXPECT_EQ(tandem::wire::Code::StreamRefused, refused.answer.code);
    // A go that was not asked for changes nothing.
    client->punchGo(1);
    // An offer whose session ends first learns why.
    Answered pending;
    client->punchOffer(PunchOffer{2, {}}, [&](TandemClientError code, const PunchAnswer&) { pending.code = code; });
    // Aborted before `io` runs again, so the device has had no chance to answer the second offer.
    device->abort(TANDEM_CLIENT_EC_ABORTED);
    ASSERT_TRUE(runUntil([&] { return pending.code != -1; }));
    EXPECT_NE(TANDEM_CLIENT_EC_OK, pending.code);
}

TEST_F(SessionTest, AMalformedPunchOfferEndsTheDevicesSession) {
    // The bytes that follow go through the client's TLS channel, beneath its session, so the
    // device gets them as if its peer had sent them.
    connectSessions();
    // An offer whose count promises a candidate that is not there.
    clientTls->write(tandem::wire::Bytes{15, 0, 0, 2, 0, 0, 0, 0, 1, 1});
    ASSERT_TRUE(runUntil([&] { return deviceEnd != -1; }));
    EXPECT_EQ(TANDEM_CLIENT_EC_PROTOCOL_ERROR, deviceEnd);
}
