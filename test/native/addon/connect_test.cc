// The connect procedure: what the library is told, in which order, and the
// messages of a failed attempt.
#include <stdexcept>
#include <string>

#include "client/tandem_exception.hpp"
#include "connection/connect.hpp"
#include "fake_fixture.hpp"

using namespace tandem::addon;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

class Connect : public FakeTest {};

std::string connectFailure(const ConnectionParameters& p, std::optional<int64_t> timeout = std::nullopt) {
    try {
        connect(p, timeout);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(connected)";
}

struct OptionsCase {
    const char* name;
    std::function<ConnectionParameters()> build;
    const char* options;
    std::vector<std::string> configuration;  // the calls between the key and the options
};

class ConnectOptions : public FakeTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(ConnectOptions, ConfigureTheConnectionAndGiveTheOptionsText) {
    const OptionsCase& c = GetParam();
    connect(c.build(), std::nullopt).reset();
    auto options = fake::callsTo("tandem_client_connection_set_options");
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].args[1], c.options);

    std::vector<std::string> between;
    bool inside = false;
    for (const std::string& name : fake::names({"tandem_client_connection_"})) {
        if (name == "tandem_client_connection_set_options") break;
        if (inside) between.push_back(name);
        if (name == "tandem_client_connection_set_private_key") inside = true;
    }
    EXPECT_EQ(between, c.configuration);
}

const std::vector<std::string> kRemoteCalls = {
    "tandem_client_connection_set_product_id", "tandem_client_connection_set_device_id",
    "tandem_client_connection_set_server_key", "tandem_client_connection_set_server_connect_token"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectOptions,
    ::testing::Values(
        OptionsCase{"Direct", [] { return ConnectionParameters::directCandidate("127.0.0.2"); },
                    R"({"Local":false,"Remote":false})",
                    {"tandem_client_connection_enable_direct_candidates",
                     "tandem_client_connection_add_direct_candidate",
                     "tandem_client_connection_end_of_direct_candidates"}},
        OptionsCase{"Local", [] { return ConnectionParameters::local("p", "d"); },
                    R"({"Local":true,"Remote":false})",
                    {"tandem_client_connection_set_product_id", "tandem_client_connection_set_device_id"}},
        OptionsCase{"Remote", [] { return ConnectionParameters::remote("p", "d", "t", "k"); },
                    R"({"Local":false,"Remote":true})", kRemoteCalls},
        OptionsCase{"AutorouteWithoutRemote",
                    [] { return ConnectionParameters::autoroute("p", "d", "t", "k", false); },
                    R"({"Remote":false})", kRemoteCalls},
        OptionsCase{"AutorouteWithRemote",
                    [] { return ConnectionParameters::autoroute("p", "d", "t", "k", true); },
                    R"({"Remote":true})", kRemoteCalls}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connect, DirectCandidateGoesToPort5592WithTheAddressUnchanged) {
    connect(ConnectionParameters::directCandidate(" 127.0.0.2 "), std::nullopt).reset();
    auto added = fake::callsTo("tandem_client_connection_add_direct_candidate");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].args[1], " 127.0.0.2 ");
    EXPECT_EQ(added[0].args[2], "5592");
}

TEST_F(Connect, RemoteValuesReachTheLibraryInTheirPlaces) {
    connect(ConnectionParameters::remote("prod", "dev", "token", "server-key"), std::nullopt).reset();
    EXPECT_EQ(fake::callsTo("tandem_client_connection_set_server_key")[0].args[1], "server-key");
    EXPECT_EQ(fake::callsTo("tandem_client_connection_set_server_connect_token")[0].args[1], "token");
    EXPECT_EQ(fake::callsTo("tandem_client_connection_set_product_id")[0].args[1], "prod");
}

TEST_F(Connect, RefusedConfigurationGivesTheLibraryTextAloneAndMakesNoLaterCall) {
    struct Case {
        const char* refused;
        std::function<ConnectionParameters()> build;
        TandemClientError code;
    };
    const Case cases[] = {
        {"tandem_client_connection_set_private_key", [] { return ConnectionParameters::local("p", "d"); },
         TANDEM_CLIENT_EC_INVALID_KEY},
        {"tandem_client_connection_add_direct_candidate",
         [] { return ConnectionParameters::directCandidate("x"); }, TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"tandem_client_connection_set_device_id", [] { return ConnectionParameters::local("p", "d"); },
         TANDEM_CLIENT_EC_INVALID_ARGUMENT},
        {"tandem_client_connection_set_server_key",
         [] { return ConnectionParameters::remote("p", "d", "t", "k"); }, TANDEM_CLIENT_EC_INVALID_KEY},
        {"tandem_client_connection_set_options", [] { return ConnectionParameters::local("p", "d"); },
         TANDEM_CLIENT_EC_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::scriptResult(c.refused, c.code);
        EXPECT_EQ(connectFailure(c.build()), tandem::client::errorMessage(c.code)) << c.refused;
        std::vector<std::string> configuration = fake::names({"tandem_client_connection_set",
                                                              "tandem_client_connection_enable",
                                                              "tandem_client_connection_add",
                                                              "tandem_client_connection_end",
                                                              "tandem_client_connection_connect"});
        EXPECT_EQ(configuration.back(), c.refused) << "a call after the refused one";
        EXPECT_THAT(fake::unfreed(), ::testing::IsEmpty()) << c.refused;
    }
}

TEST_F(Connect, FailedConnectStepIsPrefixed) {
    fake::scriptFuture("tandem_client_connection_connect", TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
    EXPECT_EQ(connectFailure(ConnectionParameters::local("p", "d")),
              "Connect failed: The secure handshake failed");
}

TEST_F(Connect, NoChannelsNamesBothChannelsLocalFirstWithAFinalLineFeed) {
    fake::scriptFuture("tandem_client_connection_connect", TANDEM_CLIENT_EC_NO_CHANNELS);
    fake::scriptResult("tandem_client_connection_get_local_channel_error_code", TANDEM_CLIENT_EC_NOT_FOUND);
    fake::scriptResult("tandem_client_connection_get_remote_channel_error_code",
                       TANDEM_CLIENT_EC_NO_RELAY_CONFIGURED);
    EXPECT_EQ(connectFailure(ConnectionParameters::autoroute("p", "d", "t", "k", true)),
              "Not connected, local status: Not found, remote status: No relay is configured (set "
              "TANDEM_RELAY)\n");
    EXPECT_THAT(only({"tandem_client_connection_get_local_channel_error_code",
                      "tandem_client_connection_get_remote_channel_error_code"}),
                ElementsAre("tandem_client_connection_get_local_channel_error_code",
                            "tandem_client_connection_get_remote_channel_error_code"));
}

TEST_F(Connect, ExpiredLimitFailsWithTheNotResolvedTextAndReleasesEverything) {
    fake::scriptFuture("tandem_client_connection_connect", std::nullopt);
    EXPECT_EQ(connectFailure(ConnectionParameters::local("p", "d"), 5),
              "Connect failed: The future is not resolved yet");
    auto waits = fake::callsTo("tandem_client_future_timed_wait");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].args[1], "5");
    // TearDown: context, connection, listener and futures all freed.
}

TEST_F(Connect, FailedAttemptReleasesListenerStopBeforeConnectionFreeAndContextLast) {
    fake::scriptFuture("tandem_client_connection_connect", TANDEM_CLIENT_EC_CONNECTION_REFUSED);
    connectFailure(ConnectionParameters::local("p", "d"));
    EXPECT_EQ(fake::count("tandem_client_connection_close"), 0u) << "a connection never connected is only released";
    std::vector<std::string> order = only({"tandem_client_listener_stop", "tandem_client_connection_free",
                                           "tandem_client_stop", "tandem_client_free"});
    EXPECT_THAT(order, ElementsAre("tandem_client_listener_stop", "tandem_client_connection_free",
                                   "tandem_client_stop", "tandem_client_free"));
}

TEST_F(Connect, FailureToCloseDuringCleanUpStillReleasesEverythingContextLast) {
    fake::scriptFuture("tandem_client_connection_connect", TANDEM_CLIENT_EC_CONNECTION_REFUSED);
    // The library answers the route question with an unexpected error.
    fake::setDefaultResult("tandem_client_connection_get_type", TANDEM_CLIENT_EC_NOT_IMPLEMENTED);
    EXPECT_EQ(connectFailure(ConnectionParameters::local("p", "d")),
              "Connect failed: The connection was refused");
    std::vector<std::string> order =
        only({"tandem_client_connection_free", "tandem_client_free"});
    EXPECT_THAT(order, ElementsAre("tandem_client_connection_free", "tandem_client_free"));
}

TEST_F(Connect, TwoConnectsMakeTwoContextsAndTwoKeys) {
    auto first = connect(ConnectionParameters::local("p", "d"), std::nullopt);
    auto second = connect(ConnectionParameters::local("p", "d"), std::nullopt);
    EXPECT_EQ(fake::count("tandem_client_new"), 2u);
    auto keys = fake::callsTo("tandem_client_connection_set_private_key");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0].args[1], keys[1].args[1]);
    EXPECT_NE(keys[0].args[0], keys[1].args[0]);
    first.reset();
    EXPECT_EQ(fake::count("tandem_client_free"), 1u);
}

TEST_F(Connect, UnavailableContextOrConnectionFailWithTheirMessages) {
    fake::failNextCreation("tandem_client_new");
    EXPECT_EQ(connectFailure(ConnectionParameters::local("p", "d")), "Could not create Tandem context");
    fake::failNextCreation("tandem_client_connection_new");
    EXPECT_EQ(connectFailure(ConnectionParameters::local("p", "d")),
              "Could not allocate tandem client connection");
    fake::scriptResult("tandem_client_create_private_key", TANDEM_CLIENT_EC_UNKNOWN);
    EXPECT_EQ(connectFailure(ConnectionParameters::local("p", "d")), "Unknown error");
}

}  // namespace
