// Going direct: the punch frames' codec, which peer candidates may be
// dialled, the relay's observed-address text, and a real simultaneous open
// between two punches on loopback.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "io_wait.hpp"
#include "p2p/candidates.hpp"
#include "p2p/port_reuse.hpp"
#include "p2p/punch.hpp"
#include "wire/frame.hpp"
#include "wire/punch.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;
using tandem::wire::Bytes;
using tandem::wire::Code;
using namespace tandem::wire;

tcp::endpoint ep(const char* address, unsigned short port) { return {make_address(address), port}; }

// The payload of the one frame in `b`.
std::pair<const std::uint8_t*, std::size_t> payloadOf(const Bytes& b) {
    tandem::wire::Frame f;
    auto r = tandem::wire::decodeFrame(b.data(), b.size(), f);
    EXPECT_EQ(tandem::wire::DecodeStatus::Ok, r.status);
    return {f.payload, f.payloadSize};
}

TEST(PunchFrames, RoundTripEveryFrame) {
    tandem::wire::PunchOffer offer{7, {ep("198.18.1.10", 40000), ep("2001:db8::7", 5592), ep("10.0.0.2", 1)}};
    Bytes b;
    ASSERT_TRUE(encodePunchOffer(b, offer));
    auto [p, n] = payloadOf(b);
    auto back = tandem::wire::decodePunchOffer(p, n);
    ASSERT_TRUE(back);
    EXPECT_EQ(7, back->attempt);
    EXPECT_EQ(offer.candidates, back->candidates);

    tandem::wire::PunchAnswer answer{7, Code::StreamRefused, {}};
    Bytes a;
    ASSERT_TRUE(encodePunchAnswer(a, answer));
    auto [ap, an] = payloadOf(a);
    auto answered = tandem::wire::decodePunchAnswer(ap, an);
    ASSERT_TRUE(answered);
    EXPECT_EQ(Code::StreamRefused, answered->code);
    EXPECT_TRUE(answered->candidates.empty());

    Bytes g;
    encodePunchGo(g, 9);
    auto [gp, gn] = payloadOf(g);
    EXPECT_EQ(9, tandem::wire::decodePunchGo(gp, gn).value_or(0));
}

TEST(PunchFrames, RefuseWhatCannotBeSentOrRead) {
    Bytes b;
    std::vector<tcp::endpoint> nine(9, ep("10.0.0.1", 80));
    EXPECT_FALSE(encodePunchOffer(b, {1, nine}));
    EXPECT_FALSE(encodePunchOffer(b, {1, {ep("10.0.0.1", 0)}}));
    EXPECT_TRUE(b.empty());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    const std::vector<Case> offers = {
        {"empty", {}},
        {"no count", {1}},
        {"count past the bound", {1, 9}},
        {"family 5", {1, 1, 5, 10, 0, 0, 1, 0, 80}},
        {"address cut short", {1, 1, 4, 10, 0, 0}},
        {"no port", {1, 1, 4, 10, 0, 0, 1}},
        {"port 0", {1, 1, 4, 10, 0, 0, 1, 0, 0}},
        {"fewer candidates than counted", {1, 2, 4, 10, 0, 0, 1, 0, 80}},
        {"bytes after the last", {1, 1, 4, 10, 0, 0, 1, 0, 80, 0}},
        {"IPv6 cut short", {1, 1, 6, 0x20, 0x01, 0x0d, 0xb8, 0, 80}},
    };
    for (const auto& c : offers) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(tandem::wire::decodePunchOffer(c.payload.data(), c.payload.size()));
    }
    const std::vector<std::uint8_t> answerWithoutCode = {1, 0};
    EXPECT_FALSE(tandem::wire::decodePunchAnswer(answerWithoutCode.data(), answerWithoutCode.size()));
    const std::vector<std::uint8_t> goTooLong = {1, 2};
    EXPECT_FALSE(tandem::wire::decodePunchGo(goTooLong.data(), goTooLong.size()));
    EXPECT_FALSE(tandem::wire::decodePunchGo(nullptr, 0));
}

TEST(PeerCandidates, OnlyAddressesOfOtherHostsMayBeDialled) {
    struct Case {
        const char* address;
        unsigned short port;
        bool dialable;
    };
    const std::vector<Case> cases = {
        {"198.18.1.10", 40000, true},
        {"10.20.0.2", 5592, true},
        {"2001:db8::7", 5592, true},
        {"198.18.1.10", 0, false},
        {"127.0.0.1", 5592, false},
        {"127.9.9.9", 5592, false},
        {"::1", 5592, false},
        {"::ffff:127.0.0.1", 5592, false},
        {"0.0.0.0", 5592, false},
        {"0.1.2.3", 5592, false},
        {"::", 5592, false},
        {"224.0.0.251", 5353, false},
        {"239.1.1.1", 5592, false},
        {"ff02::fb", 5353, false},
        {"255.255.255.255", 5592, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(c.dialable, tandem::p2p::dialable(ep(c.address, c.port)));
    }
    // Repeats go, and the list is bounded whatever the peer sent.
    std::vector<tcp::endpoint> offered(3, ep("198.18.1.10", 1000));
    offered.push_back(ep("127.0.0.1", 1000));
    for (unsigned short i = 1; i <= 20; ++i) offered.push_back(ep("198.18.2.1", i));
    const auto kept = tandem::p2p::dialableOf(offered);
    ASSERT_EQ(tandem::wire::kMaxPunchCandidates, kept.size());
    EXPECT_EQ(ep("198.18.1.10", 1000), kept[0]);
    EXPECT_EQ(ep("198.18.2.1", 1), kept[1]);
}

TEST(PeerCandidates, ObservedAddressesParseAsTheRelayWritesThem) {
    EXPECT_EQ(ep("198.18.1.10", 40000), tandem::p2p::parseObserved("198.18.1.10:40000"));
    EXPECT_EQ(ep("2001:db8::7", 5592), tandem::p2p::parseObserved("[2001:db8::7]:5592"));
    EXPECT_EQ("[2001:db8::7]:5592", tandem::p2p::formatObserved(ep("2001:db8::7", 5592)));
    for (const char* bad : {"", "198.18.1.10", "198.18.1.10:", "198.18.1.10:0", "198.18.1.10:65536",
                            "host:80", "2001:db8::7:80", "[2001:db8::7]80", "198.18.1.10:8o", "1.2.3:80"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(tandem::p2p::parseObserved(bad));
    }
    // The relay's own view comes first in what a side offers, with its port.
    const auto own = tandem::p2p::ownCandidates(ep("198.18.1.10", 40000), 41000);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(ep("198.18.1.10", 40000), own[0]);
    for (const auto& e : own) EXPECT_FALSE(e.address().is_loopback());
}

// A free port for a socket that will share it.
unsigned short freeSharedPort(asio::io_context& io, tcp::socket& holder) {
    holder = tcp::socket(io);
    EXPECT_FALSE(tandem::p2p::openOnSharedPort(holder, ep("0.0.0.0", 0)));
    return holder.local_endpoint().port();
}

// Simultaneous opens need the routers of a real path (test/p2p.test.js):
// on loopback a SYN that comes early is reset at once. Here the far side
// listens late, as a reachable peer may: the refused dials are tried again.
TEST(Punch, RefusedDialsAreTriedAgainFromTheSharedPortUntilThePeerAnswers) {
    asio::io_context io;
    tcp::socket holdA(io), holdB(io);
    const unsigned short a = freeSharedPort(io, holdA), b = freeSharedPort(io, holdB);
    holdB.close();
    std::vector<tcp::socket> got;
    bool ended = false;
    auto punch = tandem::p2p::Punch::start(
        io.get_executor(), a, {ep("127.0.0.1", b), ep("127.0.0.1", b == 65535 ? 1 : b + 1)}, 3000ms,
        [&](tcp::socket s) { got.push_back(std::move(s)); }, [&] { ended = true; });
    tcp::acceptor acceptor(io);
    tcp::socket accepted(io);
    asio::steady_timer late(io, 150ms);
    late.async_wait([&](const std::error_code&) {
        acceptor.open(tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep("127.0.0.1", b));
        acceptor.listen();
        acceptor.async_accept(accepted, [](const std::error_code&) {});
    });
    ASSERT_TRUE(tandem::test::runUntil(io, [&] { return !got.empty() && accepted.is_open(); }, 5000ms));
    EXPECT_FALSE(ended);
    // From the port the relay connection shares, as the NAT mapping needs.
    EXPECT_EQ(a, got[0].local_endpoint().port());
    EXPECT_EQ(a, accepted.remote_endpoint().port());
    punch->cancel();
    ASSERT_TRUE(tandem::test::runUntil(io, [&] { return ended; }, 1000ms));
    // What connected outlives the punch.
    const char x = 'x';
    asio::write(got[0], asio::buffer(&x, 1));
    char c = 0;
    asio::read(accepted, asio::buffer(&c, 1));
    EXPECT_EQ('x', c);
    EXPECT_EQ(1u, got.size());
}

// The peer's SYN may come while this side's dial waits for its next try:
// the round's listener takes it, but only from a candidate's address.
TEST(Punch, TakesTheCandidatesOwnDialOnItsPortAndNoOneElses) {
    asio::io_context io;
    tcp::socket hold(io), other(io);
    const unsigned short a = freeSharedPort(io, hold), nobody = freeSharedPort(io, other);
    other.close();
    std::vector<tcp::socket> got;
    auto punch = tandem::p2p::Punch::start(
        io.get_executor(), a, {ep("127.0.0.1", nobody)}, 3000ms, [&](tcp::socket s) { got.push_back(std::move(s)); },
        [] {});
    tcp::socket stranger(io), peer(io);
    stranger.open(tcp::v4());
    stranger.bind(ep("127.0.0.2", 0));
    bool strangerConnected = false, strangerClosed = false;
    stranger.async_connect(ep("127.0.0.1", a), [&](const std::error_code& ec) { strangerConnected = !ec; });
    ASSERT_TRUE(tandem::test::runUntil(io, [&] { return strangerConnected; }, 2000ms));
    char c = 0;
    stranger.async_read_some(asio::buffer(&c, 1), [&](const std::error_code& ec, std::size_t) { strangerClosed = !!ec; });
    ASSERT_TRUE(tandem::test::runUntil(io, [&] { return strangerClosed; }, 2000ms));
    EXPECT_TRUE(got.empty());
    peer.connect(ep("127.0.0.1", a));
    ASSERT_TRUE(tandem::test::runUntil(io, [&] { return !got.empty(); }, 2000ms));
    EXPECT_EQ(peer.local_endpoint().port(), got[0].remote_endpoint().port());
    punch->cancel();
    io.run_for(20ms);
}

TEST(Punch, EndsAtItsBoundWhenNobodyAnswers) {
    asio::io_context io;
    tcp::socket hold(io), other(io);
    const unsigned short a = freeSharedPort(io, hold), nobody = freeSharedPort(io, other);
    other.close();
    int connected = 0;
    bool ended = false;
    const auto started = std::chrono::steady_clock::now();
    auto p = tandem::p2p::Punch::start(
        io.get_executor(), a, {ep("127.0.0.1", nobody)}, 300ms, [&](tcp::socket) { ++connected; },
        [&] { ended = true; });
    ASSERT_TRUE(tandem::test::runUntil(io, [&] { return ended; }, 3000ms));
    EXPECT_EQ(0, connected);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

}  // namespace
