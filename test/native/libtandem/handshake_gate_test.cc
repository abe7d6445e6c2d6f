#include <gtest/gtest.h>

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
    std::uint64_t add(const std::string& name, const std::string& source) {
        auto ticket = std::make_shared<std::uint64_t>(0);
        *ticket = gate.admit(source, [this, name, ticket] {
            dropped.push_back(name);
            gate.release(*ticket);
        });
        return *ticket;
    }
};

TEST(HandshakeGate, FullTableDropsTheOldestInsteadOfRefusingTheNew) {
    Table t({3, 3});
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
    Table t({10, 2});
    t.add("legit", "l");
    t.add("x1", "x");
    t.add("x2", "x");
    t.add("x3", "x");
    t.add("x4", "x");
    EXPECT_EQ(t.dropped, (std::vector<std::string>{"x1", "x2"}));
    EXPECT_EQ(t.gate.pendingFrom("x"), 2u);
    EXPECT_EQ(t.gate.pendingFrom("l"), 1u);
}

TEST(HandshakeGate, ReleasedTicketsFreeTheirSlotAndReleaseTwiceIsHarmless) {
    Table t({2, 2});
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

}  // namespace
