#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon_support/handshake_gate.hpp"

using tandem::daemon::HandshakeGate;

namespace {

// Admits connections and records which ones were dropped, releasing each as
// its owner would (from inside the drop).
struct Table {
    explicit Table(HandshakeGate::Limits limits) : gate(limits) {}
    HandshakeGate gate;
    std::vector<std::string> dropped;
    std::uint64_t add(const std::string& name, const std::string& source, HandshakeGate::Progress progress = {},
                      HandshakeGate::Clock::time_point now = HandshakeGate::Clock::now()) {
        auto ticket = std::make_shared<std::uint64_t>(0);
        *ticket = gate.admit(
            source,
            [this, name, ticket] {
                dropped.push_back(name);
                gate.release(*ticket);
            },
            std::move(progress), now);
        return *ticket;
    }
};

TEST(HandshakeGate, FullTableDropsTheOldestInsteadOfRefusingTheNew) {
    Table t({3, 3, 0, 3});
    t.add("a1", "a");
    t.add("b1", "b");
    t.add("c1", "c");
    EXPECT_TRUE(t.dropped.empty());
    t.add("d1", "d");
    t.add("e1", "e");
    EXPECT_EQ(t.dropped, (std::vector<std::string>{"a1", "b1"}));
    EXPECT_EQ(t.gate.pending(), 3u);
    EXPECT_EQ(t.gate.dropped(), 2u);
}

TEST(HandshakeGate, ASourceAtItsShareLosesItsOwnOldestNotOthers) {
    Table t({10, 2, 0, 10});
    t.add("legit", "l");
    t.add("x1", "x");
    t.add("x2", "x");
    t.add("x3", "x");
    t.add("x4", "x");
    EXPECT_EQ(t.dropped, (std::vector<std::string>{"x1", "x2"}));
    EXPECT_EQ(t.gate.pendingFrom("x"), 2u);
    EXPECT_EQ(t.gate.pendingFrom("l"), 1u);
}

// An attached device's many data connections come from its one address:
// spared, they are bound by the total only, and others' shares hold as before.
TEST(HandshakeGate, ASparedSourceIsBoundByTheTotalOnly) {
    Table t({10, 2, 0, 10});
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(0u, t.gate.admit("dev", [] {}, {}, HandshakeGate::Clock::now(), true)) << i;
    EXPECT_TRUE(t.dropped.empty());
    EXPECT_EQ(6u, t.gate.pendingFrom("dev"));
    t.add("x1", "x");
    t.add("x2", "x");
    t.add("x3", "x");
    EXPECT_EQ(t.dropped, (std::vector<std::string>{"x1"}));
}

TEST(HandshakeGate, ReleasedTicketsFreeTheirSlotAndReleaseTwiceIsHarmless) {
    Table t({2, 2, 0, 2});
    auto a = t.add("a", "s");
    t.gate.release(a);
    t.gate.release(a);
    t.add("b", "s");
    t.add("c", "s");
    EXPECT_TRUE(t.dropped.empty());
    EXPECT_EQ(t.gate.pendingFrom("s"), 2u);
    t.add("d", "t");
    EXPECT_EQ(t.dropped, (std::vector<std::string>{"b"}));
}

// What a flood looks like from the table: many sockets that never move
// on, from many sources, while one client's handshake advances each round
// trip. The client is never the one dropped.
TEST(HandshakeGate, AHandshakeThatMovesOnOutlivesAFloodOfStalledOnes) {
    Table t({64, 16, 64, 64});
    using namespace std::chrono_literals;
    auto now = HandshakeGate::Clock::now();
    std::uint64_t step = 0;
    t.add("client", "10.9.9.9", [&] { return step; }, now);
    for (int i = 0; i < 5000; ++i) {
        now += 2ms;  // 500 a second
        if (i % 50 == 0) ++step;  // a round trip of 100 ms
        t.add("flood" + std::to_string(i), "10." + std::to_string(i % 200) + "." + std::to_string(i % 7) + ".1", {}, now);
    }
    EXPECT_EQ(std::count(t.dropped.begin(), t.dropped.end(), "client"), 0);
    EXPECT_EQ(t.gate.pending(), 64u);
}

TEST(HandshakeGate, SourcesShareBySlash24ForIpv4AndSlash64ForIpv6) {
    HandshakeGate gate({64, 16});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.7", "192.0.2.0/24"},         {"192.0.2.200", "192.0.2.0/24"},
        {"::ffff:192.0.2.9", "192.0.2.0/24"}, {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"}, {"relay", "relay"},
    };
    for (const auto& [source, prefix] : cases) EXPECT_EQ(gate.prefixOf(source), prefix) << source;
    gate.setLimits({64, 16, 0, 0, 16});
    EXPECT_EQ(gate.prefixOf("192.0.2.7"), "192.0.0.0/16");

    // Many addresses of one prefix hold its share, not the table.
    Table t({64, 2, 8, 64});
    for (int i = 0; i < 40; ++i) t.add("x" + std::to_string(i), "2001:db8::" + std::to_string(i + 1));
    t.add("other", "2001:db8:0:1::1");
    EXPECT_EQ(t.gate.pending(), 9u);
    EXPECT_EQ(std::count(t.dropped.begin(), t.dropped.end(), "other"), 0);
}

TEST(HandshakeGate, PastTheStartLevelSomeNewcomersAreRefusedBelowItNone) {
    Table t({200, 200, 200, 100});
    int refused = 0;
    for (int i = 0; i < 100; ++i) refused += t.add("a" + std::to_string(i), "10.0." + std::to_string(i % 10) + ".1") == 0;
    EXPECT_EQ(refused, 0);
    for (int i = 0; i < 100; ++i) refused += t.add("b" + std::to_string(i), "10.0." + std::to_string(i % 10) + ".2") == 0;
    EXPECT_GT(refused, 5);
    EXPECT_LT(refused, 60);
    EXPECT_EQ(t.gate.refused(), std::uint64_t(refused));
    // A prefix with nothing pending is never refused.
    for (int i = 0; i < 50; ++i) EXPECT_NE(t.add("c" + std::to_string(i), "10.2." + std::to_string(i) + ".1"), 0u);
}

}  // namespace
