// The relay's configuration file.
#include <gtest/gtest.h>

#include <string>

#include "daemon_support/relay_config.hpp"

namespace {

using namespace tandem::relay;

const std::string kFp(64, 'a');

std::string withDevices(const std::string& devices) {
    return R"({"products":[{"productId":"p","serverKeys":["k-0123456789abcdef"]}],"devices":)" + devices + "}";
}

TEST(RelayConfigFile, AFullFileIsRead) {
    const std::string text = R"({
      "products": [
        {"productId": "p1", "serverKeys": ["key-one-0123456789abcdef", "key-two-0123456789abcdef"]},
        {"productId": "p2", "serverKeys": ["key-three-0123456789abcdef"]}
      ],
      "devices": [
        {"productId": "p1", "deviceId": "d1", "fingerprint": ")" + std::string(64, 'A') + R"("},
        {"productId": "p2", "deviceId": "d1", "fingerprint": ")" + kFp + R"("}
      ],
      "limits": {"maxAttachments": 3, "spliceTimeoutMs": 250, "pingIntervalMs": 100}
    })";
    RelayConfig c = parseRelayConfig(text);
    ASSERT_EQ(2u, c.products.size());
    EXPECT_EQ((std::vector<std::string>{"key-one-0123456789abcdef", "key-two-0123456789abcdef"}), c.products.at("p1").serverKeys);
    ASSERT_EQ(2u, c.devices.size());
    EXPECT_EQ(kFp, c.devices.at({"p1", "d1"}).fingerprint);  // lower-cased
    EXPECT_EQ(3u, c.limits.maxAttachments);
    EXPECT_EQ(250u, c.limits.spliceTimeoutMs);
    EXPECT_EQ(100u, c.limits.pingIntervalMs);
    EXPECT_EQ(RelayLimits{}.maxClients, c.limits.maxClients);  // untouched defaults
}

TEST(RelayConfigFile, NoDevicesIsAValidStart) {
    RelayConfig c = parseRelayConfig(withDevices("[]"));
    EXPECT_TRUE(c.devices.empty());
}

TEST(RelayConfigFile, MalformedFilesNameTheMemberAtFault) {
    struct Case {
        std::string text;
        const char* where;
    };
    const std::string p = R"({"productId":"p","serverKeys":["k-0123456789abcdef"]})";
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"products\":[]", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"devices":[]})", "missing \"products\""},
        {R"({"products":[]})", "missing \"devices\""},
        {R"({"products":[],"devices":[],"listen":"x"})", "unknown member \"listen\""},
        {R"({"products":{},"devices":[]})", "products: must be an array"},
        {R"({"products":[1],"devices":[]})", "products[0]: must be an object"},
        {R"({"products":[{"serverKeys":["k-0123456789abcdef"]}],"devices":[]})", "products[0]: missing \"productId\""},
        {R"({"products":[{"productId":"","serverKeys":["k-0123456789abcdef"]}],"devices":[]})", "products[0].productId"},
        {R"({"products":[{"productId":"p","serverKeys":[]}],"devices":[]})", "products[0].serverKeys: must be a non-empty"},
        {R"({"products":[{"productId":"p","serverKeys":"k-0123456789abcdef"}],"devices":[]})", "products[0].serverKeys"},
        {R"({"products":[{"productId":"p","serverKeys":[""]}],"devices":[]})", "products[0].serverKeys[0]"},
        {R"({"products":[{"productId":"p","serverKeys":["fifteen-bytes!!"]}],"devices":[]})",
         "products[0].serverKeys[0]: must be a string of 16 to 1024 bytes"},
        {R"({"products":[{"productId":"p","serverKeys":["k-0123456789abcdef",3]}],"devices":[]})", "products[0].serverKeys[1]"},
        {R"({"products":[{"productId":"p","serverKeys":["k-0123456789abcdef","k-0123456789abcdef"]}],"devices":[]})", "products[0].serverKeys[1]: repeats"},
        {R"({"products":[{"productId":"p","serverKeys":["k-0123456789abcdef"],"name":"x"}],"devices":[]})", "unknown member \"name\""},
        {R"({"products":[)" + p + "," + p + R"(],"devices":[]})", "products[1]: product \"p\" is listed twice"},
        {withDevices("{}"), "devices: must be an array"},
        {withDevices(R"([{"productId":"p","deviceId":"d"}])"), "devices[0]: missing \"fingerprint\""},
        {withDevices(R"([{"productId":"p","deviceId":"d","fingerprint":"abc"}])"), "devices[0].fingerprint"},
        {withDevices(R"([{"productId":"p","deviceId":"d","fingerprint":")" + std::string(63, 'a') + "g" + R"("}])"),
         "devices[0].fingerprint"},
        {withDevices(R"([{"productId":"p","deviceId":7,"fingerprint":")" + kFp + R"("}])"), "devices[0].deviceId"},
        {withDevices(R"([{"productId":"q","deviceId":"d","fingerprint":")" + kFp + R"("}])"),
         "devices[0].productId: product \"q\" is not in \"products\""},
        {withDevices(R"([{"productId":"p","deviceId":"d","fingerprint":")" + kFp + R"(","x":1}])"),
         "devices[0]: unknown member \"x\""},
        {withDevices(R"([{"productId":"p","deviceId":"d","fingerprint":")" + kFp +
                     R"("},{"productId":"p","deviceId":"d","fingerprint":")" + kFp + R"("}])"),
         "devices[1]: device \"p/d\" is listed twice"},
        {R"({"products":[],"devices":[],"limits":[]})", "limits: must be an object"},
        {R"({"products":[],"devices":[],"limits":{"maxClients":0}})", "limits.maxClients"},
        {R"({"products":[],"devices":[],"limits":{"maxClients":-1}})", "limits.maxClients"},
        {R"({"products":[],"devices":[],"limits":{"maxClients":1.5}})", "limits.maxClients"},
        {R"({"products":[],"devices":[],"limits":{"pingIntervalMs":"100"}})", "limits.pingIntervalMs"},
        {R"({"products":[],"devices":[],"limits":{"spliceTimeoutMs":99}})", "limits.spliceTimeoutMs"},
        {R"({"products":[],"devices":[],"limits":{"fast":true}})", "limits: unknown member \"fast\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseRelayConfig(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.where)) << e.what();
        }
    }
}

TEST(RelayConfigFile, ErrorsNeverShowAServerKey) {
    const std::string secret = "hunter2-server-key";
    for (const std::string& text : {
             R"({"products":[{"productId":"p","serverKeys":[")" + secret + R"(",")" + secret + R"("]}],"devices":[]})",
             R"({"products":[{"productId":"p","serverKeys":[")" + secret + R"(", ""]}],"devices":[]})",
             R"({"products":[{"productId":"p","serverKeys":[")" + secret + R"("]}],"devices":[],"limits":{"x":1}})",
         }) {
        try {
            parseRelayConfig(text);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string::npos, std::string(e.what()).find("hunter2")) << e.what();
        }
    }
}

}  // namespace
