// The C interface of tunnels over a real session to an in-process device endpoint.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/keys.hpp"
#include "endpoint.hpp"
#include "tandem_client.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A device endpoint offering "web", on its own thread; it refuses every
// stream (no acceptor), so the tunnel's streams are turned away.
struct Device {
    Device() {
        key = tandem::crypto::generateKey();
        options.productId = "pr-tunnel";
        options.deviceId = "de-tunnel";
        options.listenAddress = "127.0.0.3";
        // Port 0 has the system pick a free port; the tests read the chosen one back through
        // endpoint->port().
        options.listenPort = 0;
        options.mdns = false;
        options.services["web"] = {"127.0.0.1", 9};
        endpoint = std::make_unique<tandem::device::Endpoint>(io, options, key.get());
        endpoint->start();
        // The thread starts only once start() has returned, so no handler runs while the endpoint
        // is still being set up. The work guard keeps run() from returning while there is nothing
        // to do.
        thread = std::thread([this] { io.run(); });
    }
    ~Device() { stop(); }
    // Called by hand in one test and then again by the destructor. join() leaves the thread no
    // longer joinable, so the second call returns at once.
    void stop() {
        if (!thread.joinable()) return;
        std::promise<void> done;
        // shutdown() is posted so that it runs on the endpoint's own thread. The lambdas may refer
        // to the local promise, even if the wait below runs out, because the thread is joined
        // before this function returns.
        asio::post(io, [&] { endpoint->shutdown([&] { done.set_value(); }); });
        done.get_future().wait_for(5s);
        // Let the sessions' closes run out, so that nothing is dropped half way.
        work.reset();
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!io.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        // Without the guard, run() returns by itself once its handlers are used up, and stopped()
        // turns true. This call forces the end when that takes longer than the five seconds, so
        // that join() cannot wait for further work.
        io.stop();
        thread.join();
    }
    // Declared first and so destroyed last: the endpoint and the work guard both refer to it. The
    // key likewise outlives the endpoint, which got only its raw pointer.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tandem::crypto::PKey key;
    tandem::device::Options options;
    std::unique_ptr<tandem::device::Endpoint> endpoint;
    std::thread thread;
};

// One future serves every operation of a client, so each operation has to be waited for before the
// next one starts.
struct Client {
    Client() {
        client = tandem_client_new();
        connection = tandem_client_connection_new(client);
        future = tandem_client_future_new(client);
    }
    // The null checks let a test free handles itself, in an order of its own, and set them to
    // null. Otherwise the tunnel goes first and the client, from which the rest was made, last.
    ~Client() {
        if (tunnel) tandem_client_tcp_tunnel_free(tunnel);
        if (future) tandem_client_future_free(future);
        if (connection) tandem_client_connection_free(connection);
        if (client) tandem_client_free(client);
    }
    TandemClientError connect(std::uint16_t port) {
        char* pem = nullptr;
        tandem_client_create_private_key(client, &pem);
        tandem_client_connection_set_private_key(connection, pem);
        tandem_client_string_free(pem);
        tandem_client_connection_set_options(connection, "{\"Local\":false,\"Remote\":false}");
        tandem_client_connection_enable_direct_candidates(connection);
        // The address has to match the device's listenAddress; only the port varies from run to
        // run.
        tandem_client_connection_add_direct_candidate(connection, "127.0.0.3", port);
        tandem_client_connection_end_of_direct_candidates(connection);
        tandem_client_connection_connect(connection, future);
        return tandem_client_future_timed_wait(future, 10000);
    }
    // The tunnel is made on the first call and kept, so later calls open the same one again. The
    // tests rely on that to see how a failed, open or ended tunnel answers.
    TandemClientError open(const char* service, std::uint16_t port = 0) {
        if (!tunnel) tunnel = tandem_client_tcp_tunnel_new(connection);
        tandem_client_tcp_tunnel_open(tunnel, future, service, port);
        return tandem_client_future_timed_wait(future, 5000);
    }
    std::uint16_t port() {
        // Starts at 1 so that a 0 can only have been written by the call and is not a leftover.
        std::uint16_t p = 1;
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_tcp_tunnel_get_local_port(tunnel, &p));
        return p;
    }
    TandemClient* client;
    TandemClientConnection* connection;
    TandemClientFuture* future;
    TandemClientTcpTunnel* tunnel = nullptr;
};

// True only for a refused connection; a successful connect or another error gives false. While the
// listener still runs, each probe is a real, short connection to the tunnel.
bool refuses(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
}

template <class Pred>
bool eventually(Pred pred) {
    // The condition is tested before the clock, so one that already holds returns without a sleep.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(TunnelApi, RejectsMissingArgumentsAndAnUnconnectedConnection) {
    Client c;
    EXPECT_EQ(nullptr, tandem_client_tcp_tunnel_new(nullptr));
    std::uint16_t port = 0;
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_tcp_tunnel_get_local_port(nullptr, &port));
    // open and close return nothing themselves: even a null tunnel is reported through the future.
    tandem_client_tcp_tunnel_open(nullptr, c.future, "web", 0);
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_future_timed_wait(c.future, 1000));
    tandem_client_tcp_tunnel_close(nullptr, c.future);
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_future_timed_wait(c.future, 1000));
    tandem_client_tcp_tunnel_free(nullptr);

    c.tunnel = tandem_client_tcp_tunnel_new(c.connection);
    ASSERT_NE(nullptr, c.tunnel);
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_tcp_tunnel_get_local_port(c.tunnel, nullptr));
    tandem_client_tcp_tunnel_open(c.tunnel, c.future, nullptr, 0);
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_future_timed_wait(c.future, 1000));
    // The tunnel already exists, so open() uses it as it is; its connection was never connected.
    EXPECT_EQ(TANDEM_CLIENT_EC_NOT_CONNECTED, c.open("web"));
    EXPECT_EQ(0, c.port());
    // Closing a tunnel that never opened still succeeds.
    tandem_client_tcp_tunnel_close(c.tunnel, c.future);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_future_timed_wait(c.future, 1000));
}

TEST(TunnelApi, OpensOverARealSessionAndEndsWithIt) {
    Device device;
    Client c;
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.connect(device.endpoint->port()));
    // The failure must leave the tunnel idle, as the next line opens the same one.
    EXPECT_EQ(TANDEM_CLIENT_EC_UNKNOWN_SERVICE, c.open("nope"));
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.open("web"));
    const std::uint16_t port = c.port();
    ASSERT_NE(0, port);
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_STATE, c.open("web"));

    // The device turns the stream away: that connection is reset, the tunnel stays.
    {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        char byte;
        std::error_code ec;
        s.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::eof) << ec.message();
    }
    EXPECT_EQ(port, c.port());

    device.stop();  // the device ends the session
    // The listener closes; the tunnel goes on reporting the port it had.
    EXPECT_TRUE(eventually([&] { return refuses(port); }));
    EXPECT_EQ(port, c.port());
    // NOT_CONNECTED rather than INVALID_STATE: despite the port it still reports, the tunnel no
    // longer counts as open.
    EXPECT_EQ(TANDEM_CLIENT_EC_NOT_CONNECTED, c.open("web"));
    tandem_client_tcp_tunnel_close(c.tunnel, c.future);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_future_timed_wait(c.future, 1000));
    EXPECT_EQ(0, c.port());
}

TEST(TunnelApi, StoppedContextAndFreeAfterTheContext) {
    // Declared before the client so that it is destroyed after it, with the client's handles
    // already gone.
    Device device;
    Client c;
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.connect(device.endpoint->port()));
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.open("web"));
    const std::uint16_t port = c.port();
    tandem_client_stop(c.client);
    EXPECT_TRUE(eventually([&] { return refuses(port); }));
    EXPECT_EQ(port, c.port());
    // The stop takes precedence: an open tunnel would otherwise answer INVALID_STATE, as in the
    // test above.
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, c.open("web"));
    // Out of the usual order: the context goes before the tunnel.
    tandem_client_future_free(c.future);
    // Set to null so that the destructor does not free it a second time; the same goes for the
    // handles below.
    c.future = nullptr;
    tandem_client_connection_free(c.connection);
    c.connection = nullptr;
    tandem_client_free(c.client);
    c.client = nullptr;
    tandem_client_tcp_tunnel_free(c.tunnel);
    c.tunnel = nullptr;
}

}  // namespace
