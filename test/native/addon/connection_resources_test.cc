// The native state of one connection: close, release and the tunnel.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/tandem_exception.hpp"
#include "connection/connect.hpp"
#include "fake_fixture.hpp"

using namespace tandem::addon;
using tandem::client::RouteKind;
using ::testing::ElementsAre;

namespace {

// Each test starts with a connection that connect() built against the fake library, steers the
// fake through scripted results, and compares the recorded calls with what close, destruction and
// the tunnel methods should make. A test calls mark() before the step it cares about, and since()
// then returns only calls made after that.
class Resources : public FakeTest {
protected:
    // A connected connection, as the connect procedure hands it over.
    void SetUp() override {
        FakeTest::SetUp();
        resources = connect(ConnectionParameters::local("p", "d"), std::nullopt);
        connected(true);
    }
    void TearDown() override {
        // The destructor of ConnectionResources calls the library, as the destruction test below
        // shows, so it has to run before the base fixture is torn down.
        resources.reset();
        FakeTest::TearDown();
    }
    static void connected(bool yes) {
        fake::setDefaultResult("tandem_client_connection_get_type",
                               yes ? TANDEM_CLIENT_EC_OK : TANDEM_CLIENT_EC_NOT_CONNECTED);
    }
    // The calls made from now on, by name.
    void mark() { marked = fake::calls().size(); }
    // Returns names in the order of the calls, not in the order of wanted, so ElementsAre on the
    // result checks the sequence. Calls not in wanted are dropped, which keeps the traffic of
    // futures and callbacks out of the comparison.
    std::vector<std::string> since(const std::vector<std::string>& wanted) const {
        std::vector<std::string> out;
        auto all = fake::calls();
        for (std::size_t i = marked; i < all.size(); ++i)
            for (const auto& w : wanted)
                if (all[i].name == w) out.push_back(all[i].name);
        return out;
    }
    std::string openFailure(const std::string& service) {
        try {
            resources->openTunnel(service, 0);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(opened)";
    }

    std::unique_ptr<ConnectionResources> resources;
    std::size_t marked = 0;
};

const std::vector<std::string> kTeardown = {
    "tandem_client_tcp_tunnel_close", "tandem_client_tcp_tunnel_free", "tandem_client_connection_close",
    "tandem_client_listener_stop",    "tandem_client_connection_free", "tandem_client_stop",
    "tandem_client_free"};

TEST_F(Resources, CloseClosesTheTunnelThenTheConnectionAndReleasesTheContextLast) {
    fake::setLocalPort(4000);
    resources->openTunnel("svc", 0);
    EXPECT_EQ(resources->tunnelPort(), 4000);
    mark();
    resources->close();
    EXPECT_THAT(since(kTeardown),
                ElementsAre("tandem_client_tcp_tunnel_close", "tandem_client_tcp_tunnel_free",
                            "tandem_client_connection_close", "tandem_client_listener_stop",
                            "tandem_client_connection_free", "tandem_client_stop", "tandem_client_free"));
    // Closed: nothing asks the library any more, and a second close does nothing.
    mark();
    EXPECT_EQ(resources->deviceFingerprint(), "");
    EXPECT_EQ(resources->clientFingerprint(), "");
    EXPECT_EQ(resources->route(), RouteKind::NotConnected);
    EXPECT_EQ(resources->tunnelPort(), 0);
    resources->close();
    EXPECT_EQ(fake::calls().size(), marked);
}

TEST_F(Resources, CloseOfADroppedConnectionReleasesItBeforeItsContextWithoutALibraryClose) {
    // The type query now fails with TANDEM_CLIENT_EC_NOT_CONNECTED, and close() takes that to mean
    // there is nothing left to close, so tandem_client_connection_close is not in the expected
    // list. No tunnel was opened, so its two calls are absent too.
    connected(false);
    mark();
    resources->close();
    EXPECT_THAT(since(kTeardown), ElementsAre("tandem_client_listener_stop", "tandem_client_connection_free",
                                              "tandem_client_stop", "tandem_client_free"));
}

TEST_F(Resources, FailedCloseKeepsWhatItDidNotReleaseAndHasRemovedTheLogger) {
    resources->openTunnel("svc", 0);
    // A scripted outcome is used up by one call. The first close therefore times out, and the
    // second one further down gets the default TANDEM_CLIENT_EC_OK.
    fake::scriptFuture("tandem_client_connection_close", TANDEM_CLIENT_EC_TIMED_OUT);
    try {
        resources->close();
        FAIL() << "no exception";
    } catch (const tandem::client::Tandem_exception& e) {
        EXPECT_EQ(e.errorCode(), TANDEM_CLIENT_EC_TIMED_OUT);
    }
    EXPECT_EQ(fake::count("tandem_client_free"), 0u);
    EXPECT_EQ(resources->route(), RouteKind::Direct);
    ::testing::internal::CaptureStderr();
    // The failed close kept the connection, so an event can still arrive; a logger that was still
    // registered would print a line once the callbacks run.
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
    fake::drainCallbacks();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the logger is still registered";
    // A later close tries again and succeeds.
    mark();
    resources->close();
    EXPECT_THAT(since({"tandem_client_connection_close", "tandem_client_free"}),
                ElementsAre("tandem_client_connection_close", "tandem_client_free"));
}

TEST_F(Resources, DestructionAfterAFailingCloseStillReleasesEverythingContextLast) {
    resources->openTunnel("svc", 0);
    fake::scriptFuture("tandem_client_tcp_tunnel_close", TANDEM_CLIENT_EC_NETWORK_ERROR);
    mark();
    resources.reset();
    // tandem_client_connection_close is not expected: the failed tunnel close ends the orderly
    // part, and the destructor goes on with releasing only. The exception must not leave the
    // destructor, or the program would terminate.
    EXPECT_THAT(since(kTeardown),
                ElementsAre("tandem_client_tcp_tunnel_close", "tandem_client_tcp_tunnel_free",
                            "tandem_client_listener_stop", "tandem_client_connection_free",
                            "tandem_client_stop", "tandem_client_free"));
}

TEST_F(Resources, TunnelPortReachesTheLibraryAsItsLow16Bits) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {8080, "8080"}, {65536, "0"}, {-1, "65535"}, {0, "0"}, {65535 + 2, "1"}};
    for (const auto& [value, port] : cases) {
        resources->openTunnel("svc", localPortFromInt32(value));
        // The fake records tunnel, future, service and port, so args[3] is the port. For 65537 the
        // low 16 bits are 1; for -1 they are all set, which gives 65535.
        EXPECT_EQ(fake::callsTo("tandem_client_tcp_tunnel_open").back().args[3], port) << value;
    }
}

TEST_F(Resources, RefusedServiceNamesTheServiceAndTheLibraryText) {
    fake::scriptFuture("tandem_client_tcp_tunnel_open", TANDEM_CLIENT_EC_UNKNOWN_SERVICE);
    EXPECT_EQ(openFailure("web ui"),
              "Could not open a tunnel to the service web ui error: The device does not offer the "
              "service");
    // The failed tunnel is the current one: the port is asked of it.
    fake::scriptResult("tandem_client_tcp_tunnel_get_local_port", TANDEM_CLIENT_EC_NOT_CONNECTED);
    // Without a current tunnel tunnelPort() returns 0 and asks nothing, so the throw proves that
    // the failed one is still held.
    EXPECT_THROW(resources->tunnelPort(), tandem::client::Tandem_exception);
}

TEST_F(Resources, MissingTunnelHandleFailsTheOpenWithoutReachingTheLibrary) {
    fake::failNextCreation("tandem_client_tcp_tunnel_new");
    EXPECT_EQ(openFailure("svc"),
              "Could not open a tunnel to the service svc error: Could not allocate tandem client tunnel");
    EXPECT_EQ(fake::count("tandem_client_tcp_tunnel_open"), 0u);
}

TEST_F(Resources, SecondOpenReplacesTheFirstWithoutClosingItAndEachOpenAddsALogger) {
    fake::setLocalPort(4000);
    resources->openTunnel("a", 0);
    fake::setLocalPort(4001);
    resources->openTunnel("b", 0);
    EXPECT_EQ(fake::count("tandem_client_tcp_tunnel_close"), 0u);
    EXPECT_TRUE(fake::isFreed("tunnel#1"));
    // The fake keeps a single port for all tunnels, so 4001 shows that the port is asked for after
    // the second open and not remembered from the first.
    EXPECT_EQ(resources->tunnelPort(), 4001);
    ::testing::internal::CaptureStderr();
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
    fake::drainCallbacks();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Connection closed\nConnection closed\n");
}

TEST_F(Resources, CloseReleasesTheConnectionOnlyAfterTheClosedEventReachedAnEarlierTunnelsLogger) {
    resources->openTunnel("a", 0);
    resources->openTunnel("b", 0);
    ::testing::internal::CaptureStderr();
    // The library's thread delivers the closed event after the close resolved.
    std::thread library([] {
        // The delay lets close() get past its own close future first. If it freed the connection
        // right away, the event would come too late for the logger of tunnel a. One line is
        // expected because close() removes the logger of the latest open only.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
        fake::drainCallbacks();
    });
    resources->close();
    library.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Connection closed\n");
    EXPECT_EQ(fake::count("tandem_client_free"), 1u);
}

TEST_F(Resources, CloseTunnelWithoutOneCallsNothingAndAFailedOneKeepsTheTunnel) {
    mark();
    resources->closeTunnel();
    EXPECT_EQ(fake::calls().size(), marked);

    fake::setLocalPort(4000);
    resources->openTunnel("svc", 0);
    fake::scriptFuture("tandem_client_tcp_tunnel_close", TANDEM_CLIENT_EC_NETWORK_ERROR);
    EXPECT_THROW(resources->closeTunnel(), tandem::client::Tandem_exception);
    EXPECT_EQ(resources->tunnelPort(), 4000);
    resources->closeTunnel();
    EXPECT_EQ(resources->tunnelPort(), 0);
    EXPECT_TRUE(fake::isFreed("tunnel#1"));
}

TEST_F(Resources, OpenOnAClosedConnectionSaysNotConnected) {
    resources->close();
    EXPECT_EQ(openFailure("svc"), "Could not open a tunnel to the service svc error: Not connected");
}

TEST_F(Resources, AccessorsAnswerWhileACloseWaitsAndTheContextStillGoesLast) {
    // std::nullopt leaves the future unresolved, which keeps close() blocked in its wait until the
    // test resolves it below.
    fake::scriptFuture("tandem_client_connection_close", std::nullopt);
    std::string failure;
    std::thread closer([&] {
        // An exception that escaped the thread's function would end the process, so it is turned
        // into text; failure is read only after join().
        try {
            resources->close();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // The connect waited once already; the second wait is the close's.
    ASSERT_TRUE(fake::waitForCall("tandem_client_future_wait", 2));
    // These calls come from another thread than the waiting close. If close() held a lock they
    // need while it waits, they would block until the fake's ten second limit ended the wait.
    EXPECT_EQ(resources->deviceFingerprint(), "device-fingerprint");
    EXPECT_EQ(resources->route(), RouteKind::Direct);
    fake::resolve(fake::lastFutureOf("tandem_client_connection_close"), TANDEM_CLIENT_EC_OK);
    closer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(resources->route(), RouteKind::NotConnected);
    std::vector<std::string> order = only({"tandem_client_connection_free", "tandem_client_free"});
    EXPECT_THAT(order, ElementsAre("tandem_client_connection_free", "tandem_client_free"));
}

}  // namespace
