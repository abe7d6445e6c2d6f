// The server connect token over the relay route, through real TLS on
// loopback: the device takes only a proof bound to the TLS session it holds.
// The right token connects, a wrong one or none is refused, and whoever
// terminates the client's TLS in the device's place learns no token and
// cannot pass the proof on.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/channel_attempt.hpp"
#include "connection/identity.hpp"
#include "core/keys.hpp"
#include "io_wait.hpp"
#include "endpoint.hpp"
#include "session/session.hpp"
#include "tls/tls_channel.hpp"
#include "tls/tls_config.hpp"
#include "tls/token_proof.hpp"
#include "wire/hello.hpp"

namespace {

using namespace std::chrono_literals;
using tandem::connection::ChannelAttempt;
using tandem::session::Session;
using tandem::tls::TlsChannel;
using tandem::wire::ClientHello;

std::string hex(const std::string& s) {
    return tandem::crypto::lowerHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(TokenProofValue, IsTheDocumentedHmacAndBindsEveryInput) {
    std::string exporter;
    for (int i = 0; i < 32; ++i) exporter.push_back(static_cast<char>(i));
    // Computed apart from this code: HMAC-SHA256("token-1", exporter || 00000004 "pr-1" || 00000004 "de-1").
    const std::string known = tandem::tls::tokenProof(exporter, "token-1", "pr-1", "de-1");
    EXPECT_EQ("553c0e47e3d9694b3338ad8d7a34c43e2f3f762a484a9a61ae10d8ede40237b9", hex(known));

    std::string otherExporter = exporter;
    otherExporter[31] ^= 1;
    struct Case {
        const char* name;
        std::string exporter, token, productId, deviceId;
    };
    const std::vector<Case> cases = {
        {"another session", otherExporter, "token-1", "pr-1", "de-1"},
        {"another token", exporter, "token-2", "pr-1", "de-1"},
        {"another product", exporter, "token-1", "pr-2", "de-1"},
        {"another device", exporter, "token-1", "pr-1", "de-2"},
        {"the ids' boundary moved", exporter, "token-1", "pr-1d", "e-1"},
        {"an empty token", exporter, "", "pr-1", "de-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string proof = tandem::tls::tokenProof(c.exporter, c.token, c.productId, c.deviceId);
        EXPECT_EQ(tandem::wire::kTokenProofSize, proof.size());
        EXPECT_NE(known, proof);
    }
    // Without a session's keying material there is nothing to bind to.
    EXPECT_TRUE(tandem::tls::tokenProof("", "token-1", "pr-1", "de-1").empty());
    EXPECT_TRUE(tandem::tls::tokenProof(exporter.substr(1), "token-1", "pr-1", "de-1").empty());
}

constexpr const char* kToken = "right-token-8f3a";

class TokenProof : public ::testing::Test {
protected:
    void SetUp() override {
        deviceKey = tandem::crypto::generateKey();
        options.productId = "pr-test";
        options.deviceId = "de-test";
        options.listenAddress = "127.0.0.1";
        options.listenPort = 0;
        options.mdns = false;
        options.tokens = {"other-token", kToken};
        device = std::make_unique<tandem::device::Endpoint>(io, options, deviceKey.get());
        device->start();
        acceptRelayed();
        identity = tandem::connection::makeIdentity(
            tandem::crypto::privateKeyPem(tandem::crypto::generateKey().get()));
        ASSERT_TRUE(identity);
    }

    void TearDown() override {
        bool done = false;
        device->shutdown([&] { done = true; });
        runUntil([&] { return done; });
        relayed.close();
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10000ms) {
        return tandem::test::runUntil(io, done, bound);
    }

    // Whatever connects here reaches the device as if the relay had spliced it.
    void acceptRelayed() {
        relayed.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            device->acceptStream(tandem::makeTcpByteStream(std::move(socket)), true);
            acceptRelayed();
        });
    }
    std::uint16_t relayedPort() const { return relayed.local_endpoint().port(); }

    static ClientHello named() {
        ClientHello h;
        h.productId = "pr-test";
        h.deviceId = "de-test";
        return h;
    }

    // A client's channel attempt, TLS and hello included: the hello as given,
    // with a proof for `token` added unless the token is empty.
    TandemClientError attempt(std::uint16_t port, const std::string& token, ClientHello hello = named()) {
        TandemClientError result = -1;
        std::shared_ptr<Session> session;
        auto a = ChannelAttempt::create(io, identity, std::move(hello), token, 10000ms,
                                        [&](TandemClientError code, std::shared_ptr<Session> s) {
                                            result = code;
                                            session = std::move(s);
                                        });
        a->connectTcp("127.0.0.1", port);
        EXPECT_TRUE(runUntil([&] { return result != -1; }));
        a->cancel();
        if (session) {
            bool closed = false;
            session->close(tandem::wire::Code::Closed, [&] { closed = true; });
            EXPECT_TRUE(runUntil([&] { return closed; }));
        }
        return result;
    }

    asio::io_context io;
    tandem::crypto::PKey deviceKey;
    tandem::device::Options options;
    std::unique_ptr<tandem::device::Endpoint> device;
    asio::ip::tcp::acceptor relayed{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::shared_ptr<const tandem::connection::Identity> identity;
};

TEST_F(TokenProof, OverTheRelayOnlyAProofOfOneOfTheDevicesTokensIsAccepted) {
    struct Case {
        const char* name;
        std::string token;
        TandemClientError expected;
    };
    const std::vector<Case> cases = {
        {"the right token", kToken, TANDEM_CLIENT_EC_OK},
        {"another of the device's tokens", "other-token", TANDEM_CLIENT_EC_OK},
        {"a wrong token", "wrong-token-8f3a", TANDEM_CLIENT_EC_TOKEN_REJECTED},
        {"a prefix of the right token", "right-token", TANDEM_CLIENT_EC_TOKEN_REJECTED},
        {"no token", "", TANDEM_CLIENT_EC_TOKEN_REJECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, attempt(relayedPort(), c.token));
    }
    // The proof names the ids of the hello it travels in.
    ClientHello anyDevice;
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, attempt(relayedPort(), kToken, anyDevice));
    // Directly, no token is asked for.
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, attempt(device->port(), ""));
}

TEST_F(TokenProof, AManInTheMiddleLearnsNoTokenAndCannotPassTheProofOn) {
    // It poses as the device, with a key of its own, as a hostile relay could.
    auto impostorKey = tandem::crypto::generateKey();
    auto impostorContext = tandem::tls::makeServerContext(impostorKey.get(), "de-test");
    ASSERT_TRUE(impostorContext);
    asio::ip::tcp::acceptor front(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::shared_ptr<TlsChannel> frontTls;
    std::shared_ptr<Session> frontSession;
    ClientHello captured;
    bool heard = false;
    front.async_accept([&](const std::error_code& ec, asio::ip::tcp::socket socket) {
        ASSERT_FALSE(ec);
        frontTls = TlsChannel::makeServer(tandem::makeTcpByteStream(std::move(socket)), impostorContext.get());
        frontTls->handshake([&](TandemClientError code) {
            ASSERT_EQ(TANDEM_CLIENT_EC_OK, code);
            frontSession = Session::create(frontTls, Session::Role::Device);
            Session::DeviceHooks hooks;
            hooks.hello = [&](const ClientHello& h) {
                captured = h;
                heard = true;
                tandem::wire::HelloReply r;
                r.productId = "pr-test";
                r.deviceId = "de-test";
                return r;
            };
            frontSession->startDevice(std::move(hooks), [](TandemClientError, const ClientHello&) {});
        });
    });

    // The client cannot tell before its fingerprint check.
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, attempt(front.local_endpoint().port(), kToken));
    ASSERT_TRUE(heard);
    ASSERT_EQ(tandem::wire::kTokenProofSize, captured.proof.size());
    tandem::wire::Bytes heardBytes;
    ASSERT_TRUE(tandem::wire::encodeHello(heardBytes, captured));
    EXPECT_EQ(std::string::npos, std::string(heardBytes.begin(), heardBytes.end()).find(kToken));

    // Passed on over its own session to the device, the proof is worth nothing ...
    EXPECT_EQ(TANDEM_CLIENT_EC_TOKEN_REJECTED, attempt(relayedPort(), "", captured));
    // ... where a proof made on that session, which takes the token, gets in.
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, attempt(relayedPort(), kToken, captured));
    if (frontSession) frontSession->abort(TANDEM_CLIENT_EC_ABORTED);
    runUntil([] { return false; }, 50ms);
}

}  // namespace
