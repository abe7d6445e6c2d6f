// The rules of the four kinds of connect inputs, with their messages.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "connection/connection_parameters.hpp"

using tandem::addon::ConnectionParameters;
using tandem::addon::ConnectionType;

namespace {

std::string failureOf(const std::function<void()>& build) {
    try {
        build();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

const char* kRemoteRequired =
    "Product ID, Device ID, Server Connect Token and Server Key are required for remote connection";

TEST(ConnectionParameters, ConstructorsRefuseWhatTheirKindNeedsAndSaySoInOneMessage) {
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string message;
    };
    const Case cases[] = {
        {"direct without address", [] { ConnectionParameters::directCandidate(""); },
         "IP address is empty for direct candidate connection"},
        {"local without product", [] { ConnectionParameters::local("", "d"); },
         "Product ID and Device ID are required for local connection"},
        {"local without device", [] { ConnectionParameters::local("p", ""); },
         "Product ID and Device ID are required for local connection"},
        {"remote without token", [] { ConnectionParameters::remote("p", "d", "", "k"); }, kRemoteRequired},
        {"remote without key", [] { ConnectionParameters::remote("p", "d", "t", ""); }, kRemoteRequired},
        {"remote with nothing", [] { ConnectionParameters::remote("", "", "", ""); }, kRemoteRequired},
        {"autoroute without token",
         [] { ConnectionParameters::autoroute("p", "d", "", "k", true); }, kRemoteRequired},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.build), c.message) << c.name;
}

TEST(ConnectionParameters, RulesForFieldsAKindDoesNotUse) {
    struct Case {
        ConnectionType type;
        const char* ip;
        const char* product;
        const char* token;
        std::string message;
    };
    const Case cases[] = {
        {ConnectionType::DirectCandidate, "1", "p", "", "Product ID, Device ID, Server Connect Token or Server Key should not be set for direct candidate connection"},
        {ConnectionType::Local, "1", "p", "", "IP address, Server Connect Token or Server Key should not be set for local connection"},
        {ConnectionType::Local, "", "p", "t", "IP address, Server Connect Token or Server Key should not be set for local connection"},
        {ConnectionType::Remote, "1", "p", "t", "IP address should not be set for remote connection"},
        {ConnectionType::Autoroute, "1", "p", "t", "IP address should not be set for remote connection"},
        {static_cast<ConnectionType>(9), "", "p", "", "Invalid connection type"},
    };
    for (const Case& c : cases) {
        auto p = ConnectionParameters::uncheckedForTest(c.type, c.ip, c.product, "d", c.token,
                                                        c.token[0] ? "k" : "");
        EXPECT_EQ(failureOf([&] { p.validate(); }), c.message) << static_cast<int>(c.type);
    }
}

TEST(ConnectionParameters, StringsAreKeptByteForByteAndBlanksCount) {
    auto direct = ConnectionParameters::directCandidate(" ");
    EXPECT_EQ(direct.ipAddress(), " ");
    auto remote = ConnectionParameters::remote(" p ", "d\t", "t", "k");
    EXPECT_EQ(remote.productId(), " p ");
    EXPECT_EQ(remote.deviceId(), "d\t");
    EXPECT_TRUE(remote.remoteEnabled());
}

TEST(ConnectionParameters, AutorouteKeepsItsRemoteFlag) {
    EXPECT_FALSE(ConnectionParameters::autoroute("p", "d", "t", "k", false).remoteEnabled());
    EXPECT_TRUE(ConnectionParameters::autoroute("p", "d", "t", "k", true).remoteEnabled());
    EXPECT_EQ(ConnectionParameters::autoroute("p", "d", "t", "k", false).type(),
              ConnectionType::Autoroute);
}

TEST(ConnectionParameters, MovingLeavesTheSourceEmpty) {
    auto source = ConnectionParameters::remote("p", "d", "t", "k");
    ConnectionParameters moved = std::move(source);
    EXPECT_EQ(moved.serverKey(), "k");
    EXPECT_TRUE(source.productId().empty() && source.serverKey().empty());  // NOLINT: moved-from on purpose
    EXPECT_EQ(source.type(), ConnectionType::Remote);
}

}  // namespace
