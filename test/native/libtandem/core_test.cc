#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/keys.hpp"
#include "tandem_client.h"

namespace {

struct Client {
    TandemClient* c = tandem_client_new();
    ~Client() { tandem_client_free(c); }
};

TEST(Errors, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    int n = 0;
#define TANDEM_TEST_COUNT(name, value, text) \
    texts.insert(tandem_client_error_get_message(value)); ++n;
    TANDEM_CLIENT_ERROR_TABLE(TANDEM_TEST_COUNT)
#undef TANDEM_TEST_COUNT
    EXPECT_EQ(static_cast<size_t>(n), texts.size());
    EXPECT_STREQ("Ok", tandem_client_error_get_message(TANDEM_CLIENT_EC_OK));
    EXPECT_STREQ("Unknown error code", tandem_client_error_get_message(-77));
}

TEST(Future, PendingFutureReportsNotResolvedAndTimedWaitExpires) {
    Client client;
    TandemClientFuture* f = tandem_client_future_new(client.c);
    TandemClientListener* l = tandem_client_listener_new(client.c);
    int event = -1;
    tandem_client_listener_connection_event(l, f, &event);  // arms; nothing is bound
    EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_error_code(f));
    EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_timed_wait(f, 5));
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_future_timed_wait(f, -1));
    tandem_client_future_free(f);
    tandem_client_listener_free(l);
}

}  // namespace
