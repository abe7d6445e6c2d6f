// Tandem_exception, the client context and the future wrappers.
#include <optional>
#include <stdexcept>

#include "client/client_context.hpp"
#include "client/client_future.hpp"
#include "client/tandem_exception.hpp"
#include "discovery/mdns_result_future.hpp"
#include "fake_fixture.hpp"

using namespace tandem::client;
using ::testing::ElementsAre;

namespace {

class ClientWrappers : public FakeTest {};

TEST_F(ClientWrappers, ExceptionKeepsCodeAndLibraryTextWhenCopied) {
    Tandem_exception original(TANDEM_CLIENT_EC_TOKEN_REJECTED);
    Tandem_exception copy = original;
    EXPECT_EQ(copy.errorCode(), TANDEM_CLIENT_EC_TOKEN_REJECTED);
    EXPECT_STREQ(copy.what(), "The device rejected the server connect token");
    EXPECT_EQ(std::string(copy.what()), errorMessage(TANDEM_CLIENT_EC_TOKEN_REJECTED));
}

TEST_F(ClientWrappers, ContextReleaseStopsThenFreesOnceEach) {
    {
        auto context = ClientContext::create();
        auto second = context;  // only the last owner releases
        context.reset();
        EXPECT_EQ(fake::count("tandem_client_stop"), 0u);
    }
    EXPECT_THAT(only({"tandem_client_new", "tandem_client_stop", "tandem_client_free"}),
                ElementsAre("tandem_client_new", "tandem_client_stop", "tandem_client_free"));
}

TEST_F(ClientWrappers, ContextThatCannotBeCreatedThrowsItsMessage) {
    fake::failNextCreation("tandem_client_new");
    try {
        ClientContext::create();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not create Tandem context");
    }
    EXPECT_EQ(fake::count("tandem_client_stop"), 0u);
}

TEST_F(ClientWrappers, PrivateKeyIsCopiedAndGivenBack) {
    auto context = ClientContext::create();
    EXPECT_EQ(context->createPrivateKey(), "private-key-1");
    EXPECT_EQ(context->createPrivateKey(), "private-key-2");
    EXPECT_EQ(fake::count("tandem_client_string_free"), 2u);
}

TEST_F(ClientWrappers, RefusedKeySurfacesTheLibraryText) {
    auto context = ClientContext::create();
    fake::scriptResult("tandem_client_create_private_key", TANDEM_CLIENT_EC_OUT_OF_MEMORY);
    try {
        context->createPrivateKey();
        FAIL() << "no exception";
    } catch (const Tandem_exception& e) {
        EXPECT_EQ(e.errorCode(), TANDEM_CLIENT_EC_OUT_OF_MEMORY);
        EXPECT_STREQ(e.what(), "Out of memory");
    }
    EXPECT_EQ(fake::count("tandem_client_string_free"), 0u);
}

// A context with one raw connection whose connect arms the futures under test.
struct Armed {
    std::shared_ptr<ClientContext> context = ClientContext::create();
    TandemClientConnection* connection = tandem_client_connection_new(context->client());
    ~Armed() { tandem_client_connection_free(connection); }

    std::shared_ptr<ClientFuture> future(std::optional<TandemClientError> outcome) {
        fake::scriptFuture("tandem_client_connection_connect", outcome);
        auto f = ClientFuture::create(context->client());
        tandem_client_connection_connect(connection, f->handle());
        return f;
    }
};

struct WaitCase {
    const char* name;
    std::optional<TandemClientError> outcome;  // nullopt: never resolves
    std::optional<int64_t> timeout;
    TandemClientError thrown;                  // OK: returns
    const char* waitFunction;                  // the one wait call expected, or none
};

class FutureWait : public FakeTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(FutureWait, TurnsTheOutcomeIntoReturnOrException) {
    const WaitCase& c = GetParam();
    auto armed = std::make_unique<Armed>();
    {
        auto future = armed->future(c.outcome);
        TandemClientError thrown = TANDEM_CLIENT_EC_OK;
        try {
            future->wait(c.timeout);
        } catch (const Tandem_exception& e) {
            thrown = e.errorCode();
            EXPECT_EQ(std::string(e.what()), errorMessage(e.errorCode()));
        }
        EXPECT_EQ(thrown, c.thrown);
        std::vector<std::string> expected;
        if (c.waitFunction) expected.push_back(c.waitFunction);
        EXPECT_EQ(only({"tandem_client_future_wait", "tandem_client_future_timed_wait"}), expected);
    }
    // The context's stop resolves what is still pending; everything is freed once.
    armed.reset();
    EXPECT_EQ(fake::count("tandem_client_future_free"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FutureWait,
    ::testing::Values(
        WaitCase{"UnlimitedOk", TANDEM_CLIENT_EC_OK, std::nullopt, TANDEM_CLIENT_EC_OK,
                 "tandem_client_future_wait"},
        WaitCase{"UnlimitedError", TANDEM_CLIENT_EC_HANDSHAKE_FAILED, std::nullopt,
                 TANDEM_CLIENT_EC_HANDSHAKE_FAILED, "tandem_client_future_wait"},
        WaitCase{"LimitedOk", TANDEM_CLIENT_EC_OK, int64_t{1000}, TANDEM_CLIENT_EC_OK,
                 "tandem_client_future_timed_wait"},
        WaitCase{"LimitExpires", std::nullopt, int64_t{1}, TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED,
                 "tandem_client_future_timed_wait"},
        WaitCase{"NegativeLimit", TANDEM_CLIENT_EC_OK, int64_t{-1},
                 TANDEM_CLIENT_EC_INVALID_ARGUMENT, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientWrappers, WaitedFutureIsFreedOnceOnRelease) {
    Armed armed;
    auto future = armed.future(TANDEM_CLIENT_EC_OK);
    future->wait(std::nullopt);
    std::string name = fake::lastFutureOf("tandem_client_connection_connect");
    future.reset();
    EXPECT_TRUE(fake::isFreed(name));
    EXPECT_EQ(fake::count("tandem_client_future_free"), 1u);
}

TEST_F(ClientWrappers, UnwaitedFutureStaysOwnedUntilItResolvesThenIsFreedOnce) {
    Armed armed;
    auto future = armed.future(std::nullopt);
    std::string name = fake::lastFutureOf("tandem_client_connection_connect");
    future.reset();
    fake::drainCallbacks();
    EXPECT_FALSE(fake::isFreed(name)) << "freed while the library may still complete it";
    fake::resolve(name, TANDEM_CLIENT_EC_OK);
    fake::drainCallbacks();
    EXPECT_TRUE(fake::isFreed(name));
    EXPECT_EQ(fake::count("tandem_client_future_free"), 1u);
}

TEST_F(ClientWrappers, CallbackRunsOnceAndKeepsTheWrapperAliveUntilThen) {
    Armed armed;
    auto future = armed.future(std::nullopt);
    std::string name = fake::lastFutureOf("tandem_client_connection_connect");
    int calls = 0;
    TandemClientError seen = TANDEM_CLIENT_EC_OK;
    future->setCallback(std::make_shared<FunctionFutureCallback>([&](TandemClientError code) {
        ++calls;
        seen = code;
    }));
    future.reset();  // only the pending callback holds it now
    fake::resolve(name, TANDEM_CLIENT_EC_TIMED_OUT);
    fake::drainCallbacks();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, TANDEM_CLIENT_EC_TIMED_OUT);
    EXPECT_TRUE(fake::isFreed(name));
}

TEST_F(ClientWrappers, ResultDeliveredAfterItsWrapperWentIsFreedWithTheFuture) {
    auto context = ClientContext::create();
    TandemClientListener* listener = tandem_client_listener_new(context->client());
    ASSERT_EQ(tandem_client_mdns_resolver_init_listener(context->client(), listener, ""),
              TANDEM_CLIENT_EC_OK);
    {
        auto future = std::make_shared<tandem::addon::MdnsResultFuture>(context->client());
        tandem_client_listener_new_mdns_result(listener, future->handle(), future->slot());
    }
    std::string result = fake::pushMdnsResult({0, "d", "p", "{}"});
    fake::drainCallbacks();
    EXPECT_TRUE(fake::isFreed(result));
    EXPECT_EQ(fake::count("tandem_client_future_free"), 1u);
    tandem_client_listener_free(listener);
}

}  // namespace
