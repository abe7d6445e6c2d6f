// The client's connect, events and close through the C interface, against an
// in-process device endpoint on loopback.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/keys.hpp"
#include "core/reaper.hpp"
#include "endpoint.hpp"
#include "session/session.hpp"
#include "tandem_client.h"
#include "tls/tls_config.hpp"

namespace {

using namespace std::chrono_literals;

// A tandem-device endpoint on its own I/O thread.
struct Device {
    // The I/O thread starts last, so the endpoint is built and its port read while no handler can
    // run yet.
    explicit Device(const std::string& address, std::size_t maxConnections = 64) {
        key = tandem::crypto::generateKey();
        fingerprint = tandem::crypto::fingerprint(key.get());
        options.productId = "pr-test";
        options.deviceId = "de-test";
        options.listenAddress = address;
        // Port 0 lets the system pick a free one; the real number is read back from the endpoint
        // after start().
        options.listenPort = 0;
        options.mdns = false;
        options.maxConnections = maxConnections;
        // The targets are just names to open a tunnel to: the tests here send no bytes through
        // one.
        options.services["echo"] = {"127.0.0.1", 9};
        options.services["web"] = {"127.0.0.1", 9};
        endpoint = std::make_unique<tandem::device::Endpoint>(io, options, key.get());
        endpoint->start();
        port = endpoint->port();
        thread = std::thread([this] { io.run(); });
    }
    // Stops gracefully first, then stops the loop in case the shutdown did not end in time. The
    // endpoint is destroyed after the join, when no handler can still be using it.
    ~Device() {
        stop();
        io.stop();
        if (thread.joinable()) thread.join();
        endpoint.reset();
    }
    // Blocks until the endpoint reports its shutdown done, for at most 5 s. A second call returns
    // at once, so a test may stop the device itself and leave the rest to the destructor.
    void stop() {
        if (stopped) return;
        stopped = true;
        std::promise<void> done;
        // As the daemon does: the loop ends as soon as the shutdown is done.
        asio::post(io, [&] {
            endpoint->shutdown([&] {
                io.stop();
                done.set_value();
            });
        });
        done.get_future().wait_for(5s);
        // Without the guard, run() can return once nothing is pending, even if the shutdown has
        // not stopped the loop.
        work.reset();
    }
    // Asks on the I/O thread, so the count is not read while a handler changes it. Needs a running
    // loop: after stop() the posted handler would not run and get() would block.
    std::size_t connections() {
        std::promise<std::size_t> n;
        asio::post(io, [&] { n.set_value(endpoint->connectionCount()); });
        return n.get_future().get();
    }

    // Declared first and so destroyed last, after the guard, the endpoint and whatever else refers
    // to it. The key likewise comes before the endpoint that was given its raw pointer.
    asio::io_context io;
    // Keeps run() from returning while the device is idle.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tandem::crypto::PKey key;
    std::string fingerprint;
    tandem::device::Options options;
    std::unique_ptr<tandem::device::Endpoint> endpoint;
    std::uint16_t port = 0;
    std::thread thread;
    // Also set directly by a test that wants the device to vanish without its graceful shutdown.
    bool stopped = false;
};

// A peer that accepts every hello and names ids of its own, as an impostor would.
struct Impostor {
    // Members are initialized in declaration order, which puts the key before the TLS context made
    // from it and io before the acceptor.
    explicit Impostor(const std::string& address)
        : key(tandem::crypto::generateKey()), ssl(tandem::tls::makeServerContext(key.get(), "impostor")),
          acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {
        port = acceptor.local_endpoint().port();
        accept();
        thread = std::thread([this] { io.run(); });
    }
    ~Impostor() {
        asio::post(io, [this] {
            acceptor.close();
            for (auto& s : sessions) s->abort(TANDEM_CLIENT_EC_CONNECTION_CLOSED);
            sessions.clear();
        });
        // The loop may stop before the handler just posted has run. The sessions are therefore
        // aborted once more after the join; if the handler did run, that list is empty.
        io.stop();
        thread.join();
        for (auto& s : sessions) s->abort(TANDEM_CLIENT_EC_CONNECTION_CLOSED);
    }
    void accept() {
        acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            // An error, such as the acceptor being closed, ends the chain of accepts; otherwise
            // the handler sets up the next one at its end.
            if (ec) return;
            auto tls = tandem::tls::TlsChannel::makeServer(tandem::makeTcpByteStream(std::move(socket)), ssl.get());
            // The handler holds its own copy of tls, since the local one is gone by the time the
            // handshake completes.
            tls->handshake([this, tls](TandemClientError code) {
                if (code != TANDEM_CLIENT_EC_OK) return tls->close();
                auto s = tandem::session::Session::create(tls, tandem::session::Session::Role::Device);
                // Kept in the list so that the session lasts beyond this handler and the
                // destructor can abort it.
                sessions.push_back(s);
                tandem::session::Session::DeviceHooks hooks;
                // Ignores what the client asked for and gives the same two ids to everyone, so
                // noticing the difference is left to the client.
                hooks.hello = [](const tandem::wire::ClientHello&) {
                    tandem::wire::HelloReply reply;
                    reply.productId = "pr-impostor";
                    reply.deviceId = "de-impostor";
                    return reply;
                };
                s->startDevice(std::move(hooks), [](TandemClientError, const tandem::wire::ClientHello&) {});
            });
            accept();
        });
    }
    asio::io_context io;
    tandem::crypto::PKey key;
    tandem::tls::SslCtx ssl;
    asio::ip::tcp::acceptor acceptor;
    std::vector<std::shared_ptr<tandem::session::Session>> sessions;
    std::uint16_t port = 0;
    std::thread thread;
};

// Copies before giving the string back, as the memory is not ours afterwards. A null becomes an
// empty string.
std::string take(char* s) {
    std::string out = s ? s : "";
    tandem_client_string_free(s);
    return out;
}

// One client connection with its context, key, future and event listener.
struct Client {
    // Binds the event listener before any connect, so the first event cannot be missed. The
    // fingerprint is computed here from the generated key, independently of the one the connection
    // reports later.
    Client() {
        client = tandem_client_new();
        connection = tandem_client_connection_new(client);
        future = tandem_client_future_new(client);
        events = tandem_client_listener_new(client);
        eventFuture = tandem_client_future_new(client);
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_events_init_listener(connection, events));
        char* pem = nullptr;
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_create_private_key(client, &pem));
        auto key = tandem::crypto::parsePrivateKey(pem);
        keyFingerprint = tandem::crypto::fingerprint(key.get());
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_set_private_key(connection, pem));
        tandem_client_string_free(pem);
    }
    // Frees whatever the test has not. A test that frees a handle itself must set the member to
    // null, or it would be freed a second time here.
    ~Client() {
        tandem_client_listener_stop(events);
        tandem_client_connection_free(connection);
        tandem_client_future_free(future);
        tandem_client_future_free(eventFuture);
        tandem_client_listener_free(events);
        tandem_client_free(client);
    }
    // Turns off both the Local and the Remote option, so the given address is the one way to the
    // device. A failed ASSERT leaves this function but not the test that called it.
    void direct(const std::string& address, std::uint16_t port) {
        ASSERT_EQ(TANDEM_CLIENT_EC_OK,
                  tandem_client_connection_set_options(connection, "{\"Local\":false,\"Remote\":false}"));
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_enable_direct_candidates(connection));
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_add_direct_candidate(connection, address.c_str(), port));
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_end_of_direct_candidates(connection));
    }
    // Returns the outcome of the connect, or FUTURE_NOT_RESOLVED when the time runs out first. In
    // that case the future is still pending and can be waited on again.
    TandemClientError connect(std::int64_t ms = 15000) {
        tandem_client_connection_connect(connection, future);
        return tandem_client_future_timed_wait(future, ms);
    }
    // Reuses the future of connect(), so that one has to be resolved by now. A test that closes
    // during a pending connect needs a second future.
    TandemClientError close(std::int64_t ms = 5000) {
        tandem_client_connection_close(connection, future);
        return tandem_client_future_timed_wait(future, ms);
    }
    // The next connection event, or -1 when none came in time.
    int nextEvent(std::int64_t ms = 5000) {
        int event = -1;
        // With ms = 0 the event must already be there, which lets a test check that it came before
        // some other step ended.
        tandem_client_listener_connection_event(events, eventFuture, &event);
        return tandem_client_future_timed_wait(eventFuture, ms) == TANDEM_CLIENT_EC_OK ? event : -1;
    }
    int type() {
        int t = -1;
        TandemClientError ec = tandem_client_connection_get_type(connection, &t);
        // Folds the error into the return value, far below the connection types: error code 11
        // gives -100 - 11 = -111.
        return ec == TANDEM_CLIENT_EC_OK ? t : -100 - ec;
    }
    std::string deviceFingerprint() {
        char* s = nullptr;
        // The "-" marks a refused call and cannot be confused with a fingerprint, or with an empty
        // string handed out.
        return tandem_client_connection_get_device_fingerprint(connection, &s) == TANDEM_CLIENT_EC_OK ? take(s) : "-";
    }
    std::string clientFingerprint() {
        char* s = nullptr;
        return tandem_client_connection_get_client_fingerprint(connection, &s) == TANDEM_CLIENT_EC_OK ? take(s) : "-";
    }

    TandemClient* client;
    TandemClientConnection* connection;
    TandemClientFuture* future;
    TandemClientListener* events;
    TandemClientFuture* eventFuture;
    std::string keyFingerprint;
};

// What Client::type() returns when the library answers with error code 11, that is -111.
constexpr int kNotConnected = -100 - 11;

// Walks one connection through its whole life: nothing to report before the connect, type and both
// fingerprints while it is up, then the close, after which the type is gone but the device's
// fingerprint stays.
TEST(ConnectionLoopback, DirectCandidateConnectsReportsAndClosesGracefully) {
    Device device("127.0.0.2");
    Client c;
    EXPECT_EQ(kNotConnected, c.type());
    EXPECT_EQ("-", c.deviceFingerprint());
    c.direct("127.0.0.2", device.port);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.connect());
    EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED, c.nextEvent());
    EXPECT_EQ(1, c.type());
    EXPECT_EQ(device.fingerprint, c.deviceFingerprint());
    EXPECT_EQ(c.keyFingerprint, c.clientFingerprint());
    EXPECT_EQ(1u, device.connections());
    // Configuration is over once the connect began.
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_STATE, tandem_client_connection_set_device_id(c.connection, "x"));

    // The bound on the close shows that it does not sit out a long timeout when the device
    // answers.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.close());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED, c.nextEvent());
    EXPECT_EQ(kNotConnected, c.type());
    EXPECT_EQ(device.fingerprint, c.deviceFingerprint());  // still readable
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, c.close());             // again: nothing to do
    // The device drops its side on its own thread, some time after the client's close has
    // returned, so the count is polled for up to 100 x 10 ms = 1 s.
    for (int i = 0; i < 100 && device.connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0u, device.connections());
    // One connect per connection.
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_STATE, c.connect());
}

// The connect itself reports just NO_CHANNELS. The reason is kept per channel: the local one holds
// the cause, while the remote one reads as disabled because direct() turned it off.
TEST(ConnectionLoopback, FailedChannelsSayWhy) {
    Device device("127.0.0.3");
    struct Case {
        const char* name;
        const char* productId;
        const char* deviceId;
        bool listening;
        TandemClientError local;
    };
    const Case cases[] = {
        {"nobody listening", nullptr, nullptr, false, TANDEM_CLIENT_EC_CONNECTION_REFUSED},
        {"another device id", "pr-test", "de-other", true, TANDEM_CLIENT_EC_WRONG_DEVICE},
        {"another product id", "pr-other", "de-test", true, TANDEM_CLIENT_EC_WRONG_DEVICE},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new client for each row, since a connection can be connected once.
        Client c;
        if (k.productId) {
            ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_set_product_id(c.connection, k.productId));
        }
        if (k.deviceId) {
            ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_set_device_id(c.connection, k.deviceId));
        }
        // For the row without a listener a port other than the device's is needed: port 1, or 2 in
        // case the device itself was given 1.
        c.direct("127.0.0.3", k.listening ? device.port : static_cast<std::uint16_t>(device.port == 1 ? 2 : 1));
        EXPECT_EQ(TANDEM_CLIENT_EC_NO_CHANNELS, c.connect());
        EXPECT_EQ(k.local, tandem_client_connection_get_local_channel_error_code(c.connection));
        EXPECT_EQ(TANDEM_CLIENT_EC_CHANNEL_DISABLED, tandem_client_connection_get_remote_channel_error_code(c.connection));
        EXPECT_EQ(kNotConnected, c.type());
        EXPECT_EQ("-", c.clientFingerprint());
    }
    // Refused clients must not leave a session behind on the device.
    EXPECT_EQ(0u, device.connections());
}

// The peer completes TLS and accepts the hello, so the client's own comparison of the ids in the
// reply is what has to fail the channel. In the second row the product agrees with the reply and
// the device id alone differs. The last row asks for no ids, so there is nothing to compare and
// the connect succeeds.
TEST(ConnectionLoopback, AReplyThatNamesOtherIdsThanAskedForFailsTheChannel) {
    Impostor impostor("127.0.0.31");
    struct Case {
        const char* name;
        const char* productId;
        const char* deviceId;
        TandemClientError connect;
        TandemClientError local;
    };
    const Case cases[] = {
        {"both ids named", "pr-test", "de-test", TANDEM_CLIENT_EC_NO_CHANNELS, TANDEM_CLIENT_EC_DEVICE_MISMATCH},
        {"the product matches, the device does not", "pr-impostor", "de-test", TANDEM_CLIENT_EC_NO_CHANNELS,
         TANDEM_CLIENT_EC_DEVICE_MISMATCH},
        {"a bare address names none", nullptr, nullptr, TANDEM_CLIENT_EC_OK, TANDEM_CLIENT_EC_OK},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        // The rows name both ids or neither, so testing the product id is enough.
        if (k.productId) {
            ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_set_product_id(c.connection, k.productId));
            ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_set_device_id(c.connection, k.deviceId));
        }
        c.direct("127.0.0.31", impostor.port);
        EXPECT_EQ(k.connect, c.connect());
        EXPECT_EQ(k.local, tandem_client_connection_get_local_channel_error_code(c.connection));
        // A failed connect has nothing to close.
        if (k.connect == TANDEM_CLIENT_EC_OK) {
            EXPECT_EQ(TANDEM_CLIENT_EC_OK, c.close());
        }
    }
}

// A peer that asks for key update after key update and never reads the
// answers: each costs the device a record it must queue.
TEST(ConnectionLoopback, APeerFloodingKeyUpdatesIsDroppedAndOthersStillConnect) {
    // Speaks TLS by hand through OpenSSL, because the client library offers no way to send key
    // updates at will.
    Device device("127.0.0.32");
    // Our writes meet the closed connection once the device drops us.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.32"), device.port));
    auto key = tandem::crypto::generateKey();
    auto cert = tandem::crypto::selfSignedCertificate(key.get(), "flood");
    SSL* ssl = SSL_new(tandem::tls::clientContext());
    ASSERT_NE(nullptr, ssl);
    SSL_use_certificate(ssl, cert.get());
    SSL_use_PrivateKey(ssl, key.get());
    SSL_set_fd(ssl, socket.native_handle());
    ASSERT_EQ(1, SSL_connect(ssl));
    const unsigned char hello[] = {13, 0, 0, 7, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // The hello is sent and its reply read before the flood, so that the device has a real session
    // to drop; the count of 1 below confirms it.
    ASSERT_EQ(static_cast<int>(sizeof hello), SSL_write(ssl, hello, sizeof hello));
    unsigned char reply[64];
    ASSERT_GT(SSL_read(ssl, reply, sizeof reply), 0);
    ASSERT_EQ(1u, device.connections());
    int sent = 0;
    // SSL_key_update only schedules the message and SSL_do_handshake sends it. The REQUESTED form
    // obliges the peer to update its own keys and answer, and those answers are left unread. The
    // loop ends early once a write fails on the dropped connection.
    for (; sent < 5000; ++sent) {
        if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) break;
    }
    // Dropped once past the key updates a session may ask for, long before the flood ends.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (device.connections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0u, device.connections()) << sent << " key updates sent";
    // An ordinary client connects afterwards, which shows that the flood cost the device that one
    // session and not its service.
    Client c;
    c.direct("127.0.0.32", device.port);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, c.connect());
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, c.close());
    // Does not close the descriptor, as SSL_set_fd leaves that to its owner; the asio socket
    // closes it at the end of the test.
    SSL_free(ssl);
}

// The device is limited to one connection. The first client has to stay connected while the second
// tries, so it is closed only after the refusal has been checked.
TEST(ConnectionLoopback, DeviceOverItsLimitRefusesWithBusy) {
    Device device("127.0.0.4", 1);
    Client first, second;
    first.direct("127.0.0.4", device.port);
    second.direct("127.0.0.4", device.port);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, first.connect());
    EXPECT_EQ(TANDEM_CLIENT_EC_NO_CHANNELS, second.connect());
    // The refusal reaches the second client as the reason of its local channel, while the connect
    // as a whole reports NO_CHANNELS.
    EXPECT_EQ(TANDEM_CLIENT_EC_DEVICE_BUSY, tandem_client_connection_get_local_channel_error_code(second.connection));
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, first.close());
}

TEST(ConnectionLoopback, DeviceShutdownReachesTheClientAtOnce) {
    Device device("127.0.0.5");
    Client c;
    c.direct("127.0.0.5", device.port);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.connect());
    EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED, c.nextEvent());
    // Times the device's stop() as well as the client's event, so a shutdown that waited out its
    // full 5 s would fail the bound below.
    auto t0 = std::chrono::steady_clock::now();
    device.stop();
    // The shutdown ends once the client answered the goaway, not before: the
    // client has its event already, and the device keeps no half-closed session.
    EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED, c.nextEvent(0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_EQ(kNotConnected, c.type());
    // Both fingerprints outlast the connection, also when the device was the one to end it.
    EXPECT_EQ(device.fingerprint, c.deviceFingerprint());
    EXPECT_EQ(c.keyFingerprint, c.clientFingerprint());
    // Closing what the peer has already ended is not an error.
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, c.close());
}

TEST(ConnectionLoopback, DeviceDroppedWithoutShutdownEndsItsConnections) {
    Device device("127.0.0.5");
    Client first, second;
    first.direct("127.0.0.5", device.port);
    second.direct("127.0.0.5", device.port);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, first.connect());
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, second.connect());
    EXPECT_EQ(2u, device.connections());
    // As when the device's loop ends early: the endpoint goes with sessions open.
    device.stopped = true;
    // The loop is stopped and its thread joined before the endpoint is destroyed, so no handler
    // runs during the destruction. With stopped set, the destructor of Device skips the shutdown
    // that would need the endpoint.
    device.io.stop();
    device.thread.join();
    device.endpoint.reset();
    for (Client* c : {&first, &second}) {
        // The event of the connect was not read earlier, so it is first in the queue and has to be
        // taken before the close.
        EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED, c->nextEvent());
        EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED, c->nextEvent(3000));
    }
}

// A TCP listener that accepts and never says a word.
struct SilentListener {
    SilentListener() : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.6"), 0)) {
        port = acceptor.local_endpoint().port();
        // Accepts a single connection. Later ones are still completed by the system and wait in
        // the listen queue, where they meet the same silence.
        acceptor.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket s) {
            // Storing the socket keeps the connection open; letting it go out of scope would close
            // it, and the client would see an end rather than silence.
            if (!ec) held = std::make_unique<asio::ip::tcp::socket>(std::move(s));
        });
        // Nothing is pending after the one accept, so the thread may end long before the 30 s. The
        // held socket is a member and stays open regardless.
        thread = std::thread([this] { io.run_for(30s); });
    }
    ~SilentListener() {
        io.stop();
        thread.join();
    }
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor;
    std::unique_ptr<asio::ip::tcp::socket> held;
    std::uint16_t port = 0;
    std::thread thread;
};

// Covers three ways out of a connect that gets no answer: closing the connection, freeing it, and
// stopping the context. In each the pending future has to resolve within 2 s instead of waiting
// for the connect's own limit.
TEST(ConnectionLoopback, ConnectToASilentPeerCanBeClosedOrFreed) {
    SilentListener silent;
    {
        Client c;
        c.direct("127.0.0.6", silent.port);
        EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, c.connect(300));
        // A future of its own, since c.future is still taken by the pending connect and is checked
        // separately afterwards.
        TandemClientFuture* closing = tandem_client_future_new(c.client);
        tandem_client_connection_close(c.connection, closing);
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_future_timed_wait(closing, 2000));
        tandem_client_future_free(closing);
        EXPECT_EQ(TANDEM_CLIENT_EC_ABORTED, tandem_client_future_timed_wait(c.future, 2000));
    }
    {
        Client c;
        c.direct("127.0.0.6", silent.port);
        tandem_client_connection_connect(c.connection, c.future);
        EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_timed_wait(c.future, 200));
        tandem_client_connection_free(c.connection);
        // Set to null so that the destructor of Client does not free the connection again.
        c.connection = nullptr;
        TandemClientError ec = tandem_client_future_timed_wait(c.future, 2000);
        // Either code is accepted here: what matters is that the future resolves although its
        // connection is gone.
        EXPECT_TRUE(ec == TANDEM_CLIENT_EC_ABORTED || ec == TANDEM_CLIENT_EC_STOPPED) << ec;
    }
    {
        Client c;
        c.direct("127.0.0.6", silent.port);
        tandem_client_connection_connect(c.connection, c.future);
        tandem_client_stop(c.client);
        EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_timed_wait(c.future, 2000));
    }
}

TEST(ConnectionLoopback, ContextStopEndsAnOpenConnection) {
    Device device("127.0.0.7");
    Client c;
    c.direct("127.0.0.7", device.port);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.connect());
    EXPECT_EQ(1u, device.connections());
    // No close is requested. The device must still notice that the client is gone, and is given up
    // to 200 x 10 ms = 2 s to do so.
    tandem_client_stop(c.client);
    for (int i = 0; i < 200 && device.connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0u, device.connections());
    EXPECT_EQ(kNotConnected, c.type());
}

TEST(ConnectionLoopback, ConnectOnAStoppedContextIsRefusedAndLeavesNothingRunning) {
    Device device("127.0.0.7");
    Client c;
    c.direct("127.0.0.7", device.port);
    tandem_client_stop(c.client);
    // Let the stop hooks run first: then only the connect itself can refuse.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, c.connect(1000));
    // A session made by mistake would show up late, after the refusal, so the count is taken a
    // second afterwards.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(0u, device.connections()) << "a session was made behind the caller's back";
    // Nothing is left for the free to wait for.
    auto t0 = std::chrono::steady_clock::now();
    // A connect left running in the background would hold up this call, which the bound below
    // would reveal.
    tandem_client_free(c.client);
    c.client = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
}

// Handles may be given back after their context: doing so must let the
// context (its I/O state, its sockets) go, not keep it in a queue that never runs.
TEST(ConnectionLoopback, HandlesGivenBackAfterTheirContextLetItGo) {
    struct Case {
        const char* name;
        // Takes the tunnel pointer by reference so that a step which frees the tunnel can null it,
        // and the loop below does not free it twice.
        std::function<void(Client&, TandemClientTcpTunnel*&)> after;
    };
    const Case cases[] = {
        {"tunnel free", [](Client&, TandemClientTcpTunnel*& t) {
             tandem_client_tcp_tunnel_free(t);
             t = nullptr;
         }},
        {"connection free", [](Client& c, TandemClientTcpTunnel*&) {
             tandem_client_connection_free(c.connection);
             c.connection = nullptr;
         }},
        {"connection close", [](Client& c, TandemClientTcpTunnel*&) {
             tandem_client_connection_close(c.connection, c.future);
             // Which error comes back is left open; the close must resolve and must not claim
             // success on a context that is gone.
             EXPECT_NE(TANDEM_CLIENT_EC_OK, tandem_client_future_timed_wait(c.future, 1000));
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A weak pointer watches the context without prolonging its life, so expired() tells when
        // the last owner has let go.
        std::weak_ptr<tandem::Context> context;
        {
            Client c;
            TandemClientTcpTunnel* tunnel = tandem_client_tcp_tunnel_new(c.connection);
            // Has to be read before the client is freed on the next line.
            context = c.client->context;
            tandem_client_free(c.client);
            c.client = nullptr;
            k.after(c, tunnel);
            // Gives the tunnel back if the step did not. The end of the block then frees the
            // remaining handles through the destructor of Client, and the context may expire.
            if (tunnel) tandem_client_tcp_tunnel_free(tunnel);
        }
        for (int i = 0; i < 100 && !context.expired(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(context.expired()) << "the context outlived every handle";
    }
}

// The five handles of a connected client with an open tunnel, freed in every
// order; after each free, every call on the handles still there answers what
// the header says (and, under AddressSanitizer, touches nothing freed).
struct HandleSet {
    // The values index both kNames and freed, so the order here and in kNames must agree. The last
    // one, kKinds, is their count, 5.
    enum Kind { kClient, kFuture, kListener, kConnection, kTunnel, kKinds };
    static constexpr const char* kNames[kKinds] = {"client", "future", "listener", "connection", "tunnel"};

    // Connects to the device and opens a tunnel, reusing the one future for both steps, which
    // works because each wait ends before the next operation arms it. There is no destructor: the
    // test must free all five handles.
    explicit HandleSet(std::uint16_t port) {
        client = tandem_client_new();
        context = client->context;
        future = tandem_client_future_new(client);
        listener = tandem_client_listener_new(client);
        connection = tandem_client_connection_new(client);
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_events_init_listener(connection, listener));
        char* pem = nullptr;
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_create_private_key(client, &pem));
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_set_private_key(connection, pem));
        tandem_client_string_free(pem);
        tandem_client_connection_set_options(connection, "{\"Local\":false,\"Remote\":false}");
        tandem_client_connection_enable_direct_candidates(connection);
        tandem_client_connection_add_direct_candidate(connection, "127.0.0.8", port);
        tandem_client_connection_end_of_direct_candidates(connection);
        tandem_client_connection_connect(connection, future);
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_future_timed_wait(future, 10000));
        tunnel = tandem_client_tcp_tunnel_new(connection);
        // Local port 0 leaves the choice to the library. The port is read back and kept, so that
        // probe() can check it does not change.
        tandem_client_tcp_tunnel_open(tunnel, future, "web", 0);
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_future_timed_wait(future, 5000));
        tandem_client_tcp_tunnel_get_local_port(tunnel, &tunnelPort);
        EXPECT_NE(0, tunnelPort);
    }

    bool alive(Kind k) const { return !freed[k]; }

    void free(Kind k) {
        // Marked at the moment of the free, so the probe() that follows skips this handle.
        freed[k] = true;
        switch (k) {
            case kClient: tandem_client_free(client); break;
            case kFuture: tandem_client_future_free(future); break;
            case kListener: tandem_client_listener_free(listener); break;
            case kConnection: tandem_client_connection_free(connection); break;
            case kTunnel: tandem_client_tcp_tunnel_free(tunnel); break;
            default: break;
        }
    }

    // Every call on what is left.
    void probe() {
        // Freeing the client stops its context, which changes the answers of the handles that
        // remain.
        const bool stopped = !alive(kClient);
        if (alive(kConnection)) {
            int type = -1;
            // The type needs a live connection. The fingerprints and the channel code below are
            // answered from what the connection had, with or without its context.
            EXPECT_EQ(stopped ? TANDEM_CLIENT_EC_NOT_CONNECTED : TANDEM_CLIENT_EC_OK,
                      tandem_client_connection_get_type(connection, &type));
            char* fp = nullptr;
            EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_get_device_fingerprint(connection, &fp));
            EXPECT_EQ(64u, take(fp).size());
            EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_get_client_fingerprint(connection, &fp));
            EXPECT_EQ(64u, take(fp).size());
            EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_connection_get_local_channel_error_code(connection));
            EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_STATE, tandem_client_connection_set_device_id(connection, "x"));
        }
        if (alive(kTunnel)) {
            // The port the tunnel had, whatever ended it, until the tunnel is freed.
            std::uint16_t port = 0;
            EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_tcp_tunnel_get_local_port(tunnel, &port));
            EXPECT_EQ(tunnelPort, port);
        }
        // The calls from here on report through the future, so without it there is nothing left to
        // check.
        if (!alive(kFuture)) return;
        if (alive(kTunnel)) {
            tandem_client_tcp_tunnel_open(tunnel, future, "web", 0);
            // The stopped context takes precedence, then the freed connection, then the tunnel's
            // own state. With the connection freed first, the open gives NOT_CONNECTED; once the
            // client is freed too, it gives STOPPED. With both alive it is INVALID_STATE, as the
            // tunnel is already open.
            TandemClientError expected = stopped ? TANDEM_CLIENT_EC_STOPPED
                                       : !alive(kConnection) ? TANDEM_CLIENT_EC_NOT_CONNECTED
                                                             : TANDEM_CLIENT_EC_INVALID_STATE;
            TandemClientError got = tandem_client_future_timed_wait(future, 5000);
            EXPECT_EQ(expected, got);
        }
        // On a live context the closes below would really end the connection and the tunnel, which
        // later probes of the same set still need.
        if (!stopped) return;
        // On a stopped context every operation resolves at once with STOPPED.
        if (alive(kListener)) {
            int event = -1;
            tandem_client_listener_connection_event(listener, future, &event);
            EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_timed_wait(future, 1000));
        }
        if (alive(kConnection)) {
            tandem_client_connection_close(connection, future);
            EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_timed_wait(future, 1000));
        }
        if (alive(kTunnel)) {
            tandem_client_tcp_tunnel_close(tunnel, future);
            EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_timed_wait(future, 1000));
        }
    }

    TandemClient* client;
    TandemClientFuture* future;
    TandemClientListener* listener;
    TandemClientConnection* connection;
    TandemClientTcpTunnel* tunnel;
    std::weak_ptr<tandem::Context> context;
    std::uint16_t tunnelPort = 0;
    bool freed[kKinds] = {};
};

TEST(HandleLifetimes, EveryFreeOrderAndEveryCallAfterEachFree) {
    Device device("127.0.0.8");
    // Starts in ascending order of the enum, as next_permutation needs in order to reach all 5! =
    // 120 arrangements before it returns false.
    std::array<HandleSet::Kind, HandleSet::kKinds> order = {HandleSet::kClient, HandleSet::kFuture,
                                                            HandleSet::kListener, HandleSet::kConnection,
                                                            HandleSet::kTunnel};
    do {
        std::string trace;
        // Names the order in a failure message, such as "client, future, listener, connection,
        // tunnel".
        for (auto k : order) trace += std::string(trace.empty() ? "" : ", ") + HandleSet::kNames[k];
        SCOPED_TRACE(trace);
        // A fresh connection and tunnel for each order, all against the same device.
        HandleSet set(device.port);
        for (auto k : order) {
            set.free(k);
            set.probe();
        }
        // Nothing keeps the context once every handle is given back (its
        // thread may first finish a graceful close, within the reaper's bound).
        for (int i = 0; i < 500 && !set.context.expired(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(set.context.expired());
    } while (std::next_permutation(order.begin(), order.end()));
    // The last sets may still be closing on the device's side, so the count gets up to 2 s to
    // reach zero.
    for (int i = 0; i < 200 && device.connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0u, device.connections());
}

// A device that stops answering (as under SIGSTOP): its I/O thread is held.
struct Freeze {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool frozen = false, thawed = false;
    };
    // Blocks the device's only I/O thread inside a posted handler. The constructor returns once
    // that handler has reported in, so the code after it can rely on a peer that does not answer.
    explicit Freeze(Device& device) : state(std::make_shared<State>()) {
        // The device's thread wakes after we are gone: it keeps the state.
        asio::post(device.io, [s = state] {
            std::unique_lock<std::mutex> lock(s->m);
            s->frozen = true;
            s->cv.notify_all();
            // The wait releases the mutex, which lets the constructor see frozen and the
            // destructor set thawed.
            s->cv.wait(lock, [&] { return s->thawed; });
        });
        std::unique_lock<std::mutex> lock(state->m);
        state->cv.wait(lock, [this] { return state->frozen; });
    }
    // Does not wait for the device's thread to move on. It must run before the device is stopped,
    // whose shutdown is posted to that same thread.
    ~Freeze() {
        std::lock_guard<std::mutex> lock(state->m);
        state->thawed = true;
        state->cv.notify_all();
    }
    std::shared_ptr<State> state;
};

// Closing and freeing a connection to a peer that does not answer returns as
// soon as the connection is unusable; the graceful part ends on its own.
TEST(HandleLifetimes, CloseAndFreeDoNotWaitForAFrozenPeer) {
    Device device("127.0.0.9");
    // The reaper is shared by the whole process, so the test compares with the count found at the
    // start instead of expecting zero.
    const std::size_t before = tandem::Reaper::instance().lingering();
    for (bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "close, then free" : "free without a close");
        Client c;
        c.direct("127.0.0.9", device.port);
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.connect());
        EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED, c.nextEvent());
        // Declared after the client and inside the loop, so it thaws the device at the end of each
        // round, before the next connect and before the device is destroyed.
        Freeze freeze(device);
        const auto t0 = std::chrono::steady_clock::now();
        if (closeFirst) {
            // Succeeds although the device cannot take part: the close resolves when the
            // connection is unusable for the caller, and the CLOSED event is there by then.
            ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.close(2000));
            EXPECT_EQ(kNotConnected, c.type());
            EXPECT_EQ(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED, c.nextEvent(0));
        }
        tandem_client_listener_stop(c.events);
        tandem_client_connection_free(c.connection);
        tandem_client_free(c.client);
        // All that the destructor of Client would use again is set to null; the listener and the
        // futures are left for it to free.
        c.connection = nullptr;
        c.client = nullptr;
        // The peer's bounded wait alone is 1 s; none of it is spent here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
        // The graceful part ends within its bound although the peer is still frozen.
        bool drained = false;
        // Polls for up to 500 x 10 ms = 5 s and stops as soon as the count is back to where it
        // was.
        for (int i = 0; i < 500 && !drained; ++i) {
            drained = tandem::Reaper::instance().lingering() == before;
            if (!drained) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(drained) << "the freed context's thread did not end";
    }
}

// With no operation under way, an unlimited wait must refuse with INVALID_STATE instead of
// blocking. The timed wait and the plain query report a future that has not resolved.
TEST(HandleLifetimes, AFutureNeverArmed) {
    TandemClient* client = tandem_client_new();
    TandemClientFuture* future = tandem_client_future_new(client);
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_STATE, tandem_client_future_wait(future));
    EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_timed_wait(future, 10));
    EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_error_code(future));
    tandem_client_free(client);
    // Its context gone, the future still answers, and arming it resolves at once.
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_STATE, tandem_client_future_wait(future));
    // A null listener still resolves the future: with the context gone the answer is STOPPED, the
    // same as for a real listener.
    TandemClientListener* none = nullptr;
    tandem_client_listener_connection_event(none, future, nullptr);
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_wait(future));
    tandem_client_future_free(future);
}

// The parser is strict: the names are case-sensitive, the values must be JSON booleans, an unknown
// name spoils the whole text, and the top level must be an object. An empty object is fine, as
// both options may be left out.
TEST(ConnectionOptions, OnlyBooleanLocalAndRemote) {
    struct Case {
        const char* json;
        TandemClientError expected;
    };
    const Case cases[] = {
        {"{}", TANDEM_CLIENT_EC_OK},
        {"{\"Local\":false,\"Remote\":true}", TANDEM_CLIENT_EC_OK},
        {"{\"Remote\":false}", TANDEM_CLIENT_EC_OK},
        {"{\"Local\":1}", TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"{\"Local\":\"true\"}", TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"{\"local\":true}", TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"{\"Local\":true,\"P2p\":true}", TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"[]", TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"{\"Local\":true", TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"", TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {nullptr, TANDEM_CLIENT_EC_INVALID_ARGUMENT},
    };
    TandemClient* client = tandem_client_new();
    TandemClientConnection* c = tandem_client_connection_new(client);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.json ? k.json : "(null)");
        // The same connection takes all the rows, which works because options can be set
        // repeatedly until the connect begins.
        EXPECT_EQ(k.expected, tandem_client_connection_set_options(c, k.json));
    }
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_KEY, tandem_client_connection_set_private_key(c, "not a key"));
    TandemClientFuture* f = tandem_client_future_new(client);
    // The key refused above must not have been stored, so the connect fails for want of one,
    // before any address is tried.
    tandem_client_connection_connect(c, f);
    EXPECT_EQ(TANDEM_CLIENT_EC_NO_PRIVATE_KEY, tandem_client_future_timed_wait(f, 1000));
    tandem_client_future_free(f);
    tandem_client_connection_free(c);
    tandem_client_free(client);
}

}  // namespace
