// Going direct against hostile peers, on loopback: a candidate list is only
// addresses to dial, and never one of this host's loopback, multicast or
// broadcast; a path that reaches another device than the relayed one gets
// no hello and no proof. (Punches that meet need real routers:
// test/p2p.test.js.)
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/channel_attempt.hpp"
#include "connection/direct_upgrade.hpp"
#include "connection/identity.hpp"
#include "core/keys.hpp"
#include "endpoint.hpp"
#include "io_wait.hpp"
#include "session/session.hpp"
#include "tls/tls_channel.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using tandem::connection::ChannelAttempt;
using tandem::connection::DirectUpgrade;
using tandem::session::Session;
using tandem::wire::PunchAnswer;
using tandem::wire::PunchOffer;

// Takes IPv4 or IPv6 text without looking up names; malformed text throws.
tcp::endpoint at(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

// A TCP stream that says it came through a relay with a shared port, as a
// relay connection does after the relay's ok.
class RelayedStream final : public tandem::ByteStream {
public:
    RelayedStream(std::unique_ptr<tandem::ByteStream> inner, tandem::PunchOrigin origin)
        : inner_(std::move(inner)), origin_(std::move(origin)) {}
    // The calls from here to close() pass straight to the inner stream, so bytes and errors are
    // those of the real TCP connection.
    asio::any_io_executor executor() override { return inner_->executor(); }
    void readSome(asio::mutable_buffer b, Handler h) override { inner_->readSome(b, std::move(h)); }
    void writeSome(asio::const_buffer b, Handler h) override { inner_->writeSome(b, std::move(h)); }
    void close() override { inner_->close(); }
    std::string describe() const override { return "relayed " + inner_->describe(); }
    // The one answer that makes a session over this stream look relayed and so able to negotiate a
    // direct path.
    std::optional<tandem::PunchOrigin> punchOrigin() const override { return origin_; }

private:
    std::unique_ptr<tandem::ByteStream> inner_;
    tandem::PunchOrigin origin_;
};

std::unique_ptr<tandem::ByteStream> relayedStream(tcp::socket socket) {
    // Read before the socket is moved away below, since a moved-from socket has no endpoint to ask
    // for. Both parts of the origin get this same address.
    tandem::PunchOrigin origin{socket.local_endpoint(), socket.local_endpoint()};
    return std::make_unique<RelayedStream>(tandem::makeTcpByteStream(std::move(socket)), origin);
}

// The device accepts this token and the clients present it, so a failed attempt cannot be blamed
// on a wrong token.
constexpr const char* kToken = "hostile-test-token-8f3a";

// What a hostile peer offers: this host, a multicast group, broadcast, nothing.
std::vector<tcp::endpoint> hostileCandidates(unsigned short trap) {
    return {at("127.0.0.1", trap), at("127.0.0.2", trap), at("::1", trap), at("224.0.0.251", 5353),
            at("255.255.255.255", trap), at("0.0.0.0", trap), at("::", trap), at("ff02::1", trap)};
}

class DirectUpgradeTest : public ::testing::Test {
protected:
    // Starts a real device on loopback with two extra acceptors beside it: one hands its
    // connection to the device as relayed, the other notices a forbidden dial. Nothing moves until
    // a test runs io.
    void SetUp() override {
        deviceKey = tandem::crypto::generateKey();
        options.productId = "pr-test";
        options.deviceId = "de-test";
        options.listenAddress = "127.0.0.1";
        // Port 0 lets the system pick a free one; tests read it back through device->port().
        options.listenPort = 0;
        options.mdns = false;
        options.tokens = {kToken};
        // The endpoint is given a raw key pointer. deviceKey is declared before device and so is
        // destroyed after it.
        device = std::make_unique<tandem::device::Endpoint>(io, options, deviceKey.get());
        device->start();
        // Armed once, so one relayed connection is taken per test.
        relayed.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (!ec) device->acceptRelayed(relayedStream(std::move(socket)), "relay", "127.0.0.1", {});
        });
        identity = tandem::connection::makeIdentity(tandem::crypto::privateKeyPem(tandem::crypto::generateKey().get()));
        ASSERT_TRUE(identity);
        // A dial of a hostile candidate would land here.
        trap.async_accept([this](const std::error_code& ec, tcp::socket) { trapped = !ec; });
    }

    void TearDown() override {
        bool done = false;
        // Shutdown finishes through a callback, so io has to keep running until it fires.
        // Returning earlier would leave the callback with a dangling reference to done.
        device->shutdown([&] { done = true; });
        runUntil([&] { return done; });
    }

    // Runs io on the test's own thread until done holds or the bound passes, so handlers and test
    // code never run at the same time.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10000ms) {
        return tandem::test::runUntil(io, done, bound);
    }

    // A channel attempt over `socket`, or to `port`; its session, or null.
    std::shared_ptr<Session> attempt(std::function<void(ChannelAttempt&)> go, TandemClientError* code = nullptr,
                                     const std::string& requiredPeer = {}) {
        // -1 marks an attempt that has not finished; the loop below waits for it to change.
        TandemClientError result = -1;
        std::shared_ptr<Session> session;
        tandem::wire::ClientHello hello;
        hello.productId = "pr-test";
        hello.deviceId = "de-test";
        auto a = ChannelAttempt::create(io, identity, hello, kToken, 10000ms,
                                        [&](TandemClientError c, std::shared_ptr<Session> s) {
                                            result = c;
                                            session = std::move(s);
                                        });
        // The required fingerprint has to be in place before go starts the connection, as the peer
        // is checked along the way.
        if (!requiredPeer.empty()) a->requirePeer(requiredPeer);
        // The caller picks the route here: a dial by address and port, or a socket that is already
        // connected.
        go(*a);
        EXPECT_TRUE(runUntil([&] { return result != -1; }));
        if (code) *code = result;
        return session;
    }

    // Sends one punch offer as attempt 1 and waits for the reply. A refusal is still a delivered
    // reply: the call's code is OK and the refusal is in answer.code.
    PunchAnswer offer(const std::shared_ptr<Session>& s, std::vector<tcp::endpoint> candidates) {
        TandemClientError code = -1;
        PunchAnswer answer;
        s->punchOffer(PunchOffer{1, std::move(candidates)}, [&](TandemClientError c, const PunchAnswer& a) {
            code = c;
            answer = a;
        });
        EXPECT_TRUE(runUntil([&] { return code != -1; }));
        EXPECT_EQ(TANDEM_CLIENT_EC_OK, code);
        return answer;
    }

    unsigned short trapPort() const { return trap.local_endpoint().port(); }

    // Declared first so that it is destroyed last, after the device and the acceptors that use it.
    asio::io_context io;
    tandem::crypto::PKey deviceKey;
    tandem::device::Options options;
    std::unique_ptr<tandem::device::Endpoint> device;
    // Bound to a port the system chooses, so tests can run side by side.
    tcp::acceptor relayed{io, at("127.0.0.1", 0)};
    tcp::acceptor trap{io, at("127.0.0.1", 0)};
    bool trapped = false;
    std::shared_ptr<const tandem::connection::Identity> identity;
};

TEST_F(DirectUpgradeTest, ADeviceRefusesOffersItMustNotDialAndOffersOffTheRelay) {
    auto viaRelay = attempt([&](ChannelAttempt& a) { a.connectTcp("127.0.0.1", relayed.local_endpoint().port()); });
    ASSERT_TRUE(viaRelay);
    const PunchAnswer hostile = offer(viaRelay, hostileCandidates(trapPort()));
    EXPECT_EQ(tandem::wire::Code::StreamRefused, hostile.code);
    EXPECT_TRUE(hostile.candidates.empty());
    // A go after a refused offer must start nothing; the trap is checked for that below.
    viaRelay->punchGo(1);
    // A direct connection has nothing to punch for.
    auto direct = attempt([&](ChannelAttempt& a) { a.connectTcp("127.0.0.1", device->port()); });
    ASSERT_TRUE(direct);
    // This address is none of the barred kinds, so the refusal has to come from the connection
    // being direct already.
    EXPECT_EQ(tandem::wire::Code::StreamRefused, offer(direct, {at("192.0.2.1", 5592)}).code);
    // Leaves time for a wrong dial to reach the trap before trapped is read.
    io.run_for(300ms);
    EXPECT_FALSE(trapped);
    // Refusing an offer must not cost the session it came in on.
    EXPECT_TRUE(viaRelay->established());
    EXPECT_TRUE(direct->established());
    viaRelay->close(tandem::wire::Code::Closed);
    direct->close(tandem::wire::Code::Closed);
}

TEST_F(DirectUpgradeTest, AClientDialsNoneOfAHostileDevicesCandidatesAndStaysWhereItIs) {
    // A device session of the test's own, over a stream that came "through the relay".
    auto key = tandem::crypto::generateKey();
    auto ctx = tandem::tls::makeServerContext(key.get(), "d");
    tcp::acceptor listener(io, at("127.0.0.1", 0));
    tcp::socket clientSocket(io), deviceSocket(io);
    clientSocket.async_connect(listener.local_endpoint(), [](const std::error_code&) {});
    listener.async_accept(deviceSocket, [](const std::error_code&) {});
    // The accepted socket is open once the accept has completed, and then both ends can be wrapped
    // in TLS.
    ASSERT_TRUE(runUntil([&] { return deviceSocket.is_open(); }));
    // Only the client's stream claims to be relayed, because the client is the side whose upgrade
    // is under test.
    auto clientTls = tandem::tls::TlsChannel::makeClient(relayedStream(std::move(clientSocket)), identity->key.get(),
                                                         identity->certificate.get());
    auto deviceTls = tandem::tls::TlsChannel::makeServer(tandem::makeTcpByteStream(std::move(deviceSocket)), ctx.get());
    int handshakes = 0;
    clientTls->handshake([&](TandemClientError) { ++handshakes; });
    deviceTls->handshake([&](TandemClientError) { ++handshakes; });
    // Both ends share one io, so they advance together. The count shows that both finished, not
    // that they succeeded; the hello below needs a working channel.
    ASSERT_TRUE(runUntil([&] { return handshakes == 2; }));
    auto client = Session::create(clientTls, Session::Role::Client);
    auto hostileDevice = Session::create(deviceTls, Session::Role::Device);
    int offers = 0, goes = 0;
    Session::DeviceHooks hooks;
    hooks.hello = [](const tandem::wire::ClientHello&) { return tandem::wire::HelloReply{}; };
    hooks.punchOffer = [&](const PunchOffer& o) {
        ++offers;
        // Agrees to the punch and repeats the attempt number, so the candidates are the one thing
        // wrong with the answer.
        return PunchAnswer{o.attempt, tandem::wire::Code::Ok, hostileCandidates(trapPort())};
    };
    hooks.punchGo = [&](std::uint8_t) { ++goes; };
    TandemClientError hello = -1;
    // Started before the client so that the hooks are in place when the hello arrives.
    hostileDevice->startDevice(hooks, [](TandemClientError, const tandem::wire::ClientHello&) {});
    client->startClient({}, [&](TandemClientError c, const tandem::wire::HelloReply&) { hello = c; });
    ASSERT_TRUE(runUntil([&] { return hello != -1; }));
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, hello);

    tandem::connection::DirectPlan plan;
    plan.identity = identity;
    plan.token = kToken;
    // Names the device the client already reached, taken from the finished handshake. A direct
    // path has to lead to this same key.
    plan.deviceFingerprint = clientTls->peerFingerprint();
    bool moved = false;
    auto upgrade = DirectUpgrade::start(io, client, plan, [&](std::shared_ptr<Session>) { moved = true; });
    // The upgrade sends its offer without further prompting.
    ASSERT_TRUE(runUntil([&] { return offers == 1; }));
    // Long enough for a go, a second offer or a dial to show up in the counters.
    io.run_for(500ms);
    // Nothing left to dial: no go, no second round, no dial, no move.
    EXPECT_EQ(1, offers);
    EXPECT_EQ(0, goes);
    EXPECT_FALSE(trapped);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(client->established());
    // The upgrade is cancelled before the session it works on is aborted.
    upgrade->cancel();
    client->abort(TANDEM_CLIENT_EC_ABORTED);
    hostileDevice->abort(TANDEM_CLIENT_EC_ABORTED);
    // Lets the cancelled handlers run while the locals they refer to still exist.
    io.run_for(20ms);
}

TEST_F(DirectUpgradeTest, APathToAnotherDeviceGetsNoHelloAndTheRightOneDoes) {
    const std::string fingerprint = tandem::crypto::fingerprint(deviceKey.get());
    // Connects a plain socket first and hands it to the attempt, the way a punched path arrives,
    // together with the fingerprint it must meet.
    auto dialled = [&](const std::string& required, TandemClientError& code) {
        tcp::socket s(io);
        // A blocking connect works although io is not running, because the system completes it
        // from the listen queue.
        s.connect(at("127.0.0.1", device->port()));
        return attempt([&](ChannelAttempt& a) { a.connectSocket(std::move(s)); }, &code, required);
    };
    TandemClientError code = -1;
    // Has the length and the characters of a real fingerprint, so it is refused for not matching,
    // not for its form.
    EXPECT_FALSE(dialled(std::string(64, 'a'), code));
    EXPECT_EQ(TANDEM_CLIENT_EC_DEVICE_MISMATCH, code);
    // Only the TLS handshake reached the device: no hello, so no proof to guess the token from.
    EXPECT_EQ(0u, device->connectionCount());
    // The same route with the right fingerprint succeeds, so the mismatch alone caused the refusal
    // above.
    auto session = dialled(fingerprint, code);
    ASSERT_TRUE(session);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, code);
    EXPECT_EQ(fingerprint, session->peerFingerprint());
    session->close(tandem::wire::Code::Closed);
}

}  // namespace
