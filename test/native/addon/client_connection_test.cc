// The client connection: its release order and the delivery of its events.
#include <future>
#include <stdexcept>

#include "client/client_connection.hpp"
#include "client/client_context.hpp"
#include "client/connection_closed_logger.hpp"
#include "client/tandem_exception.hpp"
#include "fake_fixture.hpp"

using namespace tandem::client;
using ::testing::ElementsAre;

namespace {

class CountingHandler : public ConnectionEventHandler {
public:
    void onConnectionEvent(int event) override { events.push_back(event); }
    std::vector<int> events;
};

class ClientConnectionTest : public FakeTest {
protected:
    void TearDown() override {
        connection.reset();
        context.reset();
        FakeTest::TearDown();
    }
    void open() {
        context = ClientContext::create();
        connection = ClientConnection::create(context->client());
        connection->startEventListener();
    }
    std::shared_ptr<ClientContext> context;
    std::shared_ptr<ClientConnection> connection;
};

TEST_F(ClientConnectionTest, ReleaseStopsTheListenerBeforeFreeingAndFreesItsHandlesOnceAfterResolution) {
    open();
    std::string future = fake::lastFutureOf("tandem_client_listener_connection_event");
    connection.reset();
    fake::drainCallbacks();
    EXPECT_THAT(only({"tandem_client_listener_stop", "tandem_client_connection_free",
                      "tandem_client_listener_free", "tandem_client_future_free"}),
                ElementsAre("tandem_client_listener_stop", "tandem_client_connection_free",
                            "tandem_client_listener_free", "tandem_client_future_free"));
    EXPECT_TRUE(fake::isFreed(future));
    // Context last, after everything made from it.
    context.reset();
    std::vector<std::string> order = only({"tandem_client_future_free", "tandem_client_free"});
    EXPECT_EQ(order.back(), "tandem_client_free");
}

TEST_F(ClientConnectionTest, MissingHandleThrowsItsMessage) {
    context = ClientContext::create();
    fake::failNextCreation("tandem_client_connection_new");
    try {
        ClientConnection::create(context->client());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not allocate tandem client connection");
    }
}

TEST_F(ClientConnectionTest, RefusedListenerThrowsTheLibraryTextAndReleaseFreesWhatWasMade) {
    context = ClientContext::create();
    connection = ClientConnection::create(context->client());
    fake::scriptResult("tandem_client_connection_events_init_listener", TANDEM_CLIENT_EC_INVALID_STATE);
    try {
        connection->startEventListener();
        FAIL() << "no exception";
    } catch (const Tandem_exception& e) {
        EXPECT_EQ(e.errorCode(), TANDEM_CLIENT_EC_INVALID_STATE);
    }
    EXPECT_EQ(fake::count("tandem_client_listener_connection_event"), 0u);
    // TearDown checks that the listener and its future are freed.
}

TEST_F(ClientConnectionTest, SameHandlerTwiceLeavesOneAndRemovingAnAbsentOneChangesNothing) {
    open();
    auto handler = std::make_shared<CountingHandler>();
    connection->addEventHandler(handler);
    connection->addEventHandler(handler);
    connection->removeEventHandler(std::make_shared<CountingHandler>());
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED);
    fake::drainCallbacks();
    EXPECT_THAT(handler->events, ElementsAre(TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED));
    connection->removeEventHandler(handler);
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
    fake::drainCallbacks();
    EXPECT_EQ(handler->events.size(), 1u);
}

TEST_F(ClientConnectionTest, WithoutHandlersEventsAreDroppedAndTheListenerKeepsListening) {
    open();
    for (int i = 0; i < 3; ++i) {
        fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED);
        fake::drainCallbacks();
    }
    EXPECT_EQ(fake::count("tandem_client_listener_connection_event"), 4u);
    auto handler = std::make_shared<CountingHandler>();
    connection->addEventHandler(handler);
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
    fake::drainCallbacks();
    EXPECT_THAT(handler->events, ElementsAre(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED));
}

TEST_F(ClientConnectionTest, TwoLoggersWriteConnectionClosedTwiceAndOtherEventsNothing) {
    open();
    connection->addEventHandler(std::make_shared<ConnectionClosedLogger>());
    connection->addEventHandler(std::make_shared<ConnectionClosedLogger>());
    ::testing::internal::CaptureStderr();
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED);
    fake::drainCallbacks();
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED);
    fake::drainCallbacks();
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
    fake::drainCallbacks();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Connection closed\nConnection closed\n");
}

TEST_F(ClientConnectionTest, AnEventThatArrivesAfterTheConnectionWentEndsTheListenerOnce) {
    open();
    auto handler = std::make_shared<CountingHandler>();
    connection->addEventHandler(handler);
    // Hold the callback thread so that the event's callback runs only after
    // the connection is gone (its stop then finds the future already resolved).
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    fake::postToCallbackThread([opened] { opened.wait(); });
    fake::pushConnectionEvent(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
    connection.reset();
    gate.set_value();
    fake::drainCallbacks();
    EXPECT_TRUE(handler->events.empty());
    EXPECT_EQ(fake::count("tandem_client_listener_connection_event"), 1u) << "armed again";
    // TearDown: listener and future freed exactly once.
}

TEST_F(ClientConnectionTest, ReadsCopyAndGiveBackTheLibraryStrings) {
    open();
    fake::setFingerprints("aa11", "bb22");
    EXPECT_EQ(connection->readDeviceFingerprint(), "aa11");
    EXPECT_EQ(connection->readClientFingerprint(), "bb22");
    EXPECT_EQ(fake::count("tandem_client_string_free"), 2u);
    fake::scriptResult("tandem_client_connection_get_device_fingerprint", TANDEM_CLIENT_EC_NOT_CONNECTED);
    EXPECT_THROW(connection->readDeviceFingerprint(), Tandem_exception);
}

struct RouteCase {
    TandemClientError code;
    int type;
    std::optional<RouteKind> kind;  // nullopt: throws
};

class RouteKinds : public ClientConnectionTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteKinds, MapTheLibraryAnswer) {
    open();
    fake::scriptResult("tandem_client_connection_get_type", GetParam().code);
    fake::setConnectionType(GetParam().type);
    if (GetParam().kind) {
        EXPECT_EQ(connection->routeKind(), *GetParam().kind);
    } else {
        EXPECT_THROW(connection->routeKind(), Tandem_exception);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteKinds,
    ::testing::Values(RouteCase{TANDEM_CLIENT_EC_OK, 0, RouteKind::Relay},
                      RouteCase{TANDEM_CLIENT_EC_OK, 1, RouteKind::Direct},
                      RouteCase{TANDEM_CLIENT_EC_NOT_CONNECTED, 1, RouteKind::NotConnected},
                      RouteCase{TANDEM_CLIENT_EC_NO_CHANNELS, 1, RouteKind::NotConnected},
                      RouteCase{TANDEM_CLIENT_EC_OK, 7, std::nullopt},
                      RouteCase{TANDEM_CLIENT_EC_NOT_IMPLEMENTED, 1, std::nullopt}));

}  // namespace
