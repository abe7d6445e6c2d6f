// The connections a daemon has accepted but that have not finished their
// handshake yet, bounded per source address, per source prefix (an IPv4 /24
// by default, an IPv6 /64) and in all. Past a start level a newcomer from a
// prefix that already has handshakes pending is refused at random, more
// often the fuller the table (as OpenSSH's MaxStartups, but sparing a prefix
// with nothing pending, as a good client's is); a full table, or a source or prefix at its share, makes room
// by dropping a handshake that has made the least progress: of a few picked
// at random, the one seen to move on least often, then longest ago. So sockets
// that never speak, or stop halfway, cost their holder a slot each for a
// while only, and a client whose handshake moves on every round trip is not
// the one dropped, however slow its link.
// Single-threaded: every call on the owner's I/O thread (or under its lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tandem::daemon {

class HandshakeGate {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t total = 64;
        std::size_t perSource = 8;
        std::size_t perPrefix = 0;  // 0: four sources' worth
        std::size_t start = 0;      // random refusals from here on; 0: from half the total
        unsigned ipv4Prefix = 24;   // bits of an IPv4 source that make its prefix
    };
    // Closes the pending connection; it then releases its ticket (or not: release is idempotent).
    using Drop = std::function<void()>;
    // How far the handshake has come, as any number that grows with it
    // (bytes received, a stage); called only while the entry is pending.
    using Progress = std::function<std::uint64_t()>;

    explicit HandshakeGate(Limits limits) : limits_(limits), random_(std::random_device{}()) {}
    void setLimits(Limits limits) { limits_ = limits; }

    // Records a new pending connection from `source` (an address, without
    // port) and returns its ticket, or 0 when the newcomer is refused (the
    // caller closes it). Runs the Drop of whatever it evicts first. A
    // `spared` source (one the owner knows, such as an attached device's
    // address) is bound by the total only.
    std::uint64_t admit(const std::string& source, Drop drop, Progress progress = {},
                        Clock::time_point now = Clock::now(), bool spared = false);
    // The connection finished its handshake or ended; unknown tickets are ignored.
    void release(std::uint64_t ticket);

    std::size_t pending() const { return entries_.size(); }
    std::size_t pendingFrom(const std::string& source) const;
    // What `source` counts under for the per-prefix share.
    std::string prefixOf(const std::string& source) const;
    // Connections dropped to make room since the start, and newcomers refused, for summaries.
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t refused() const { return refused_; }

private:
    struct Entry {
        std::string source;
        std::string prefix;
        Drop drop;
        Progress progress;
        std::uint64_t seen = 0;         // progress when last looked at
        std::uint32_t moves = 0;        // changes of progress seen
        Clock::time_point moved{};      // when progress last changed (or admission)
        std::size_t index = 0;          // in tickets_
    };
    using Entries = std::map<std::uint64_t, Entry>;
    // The stalest of a few entries (only those `match` takes when given).
    Entries::iterator stalest(Clock::time_point now, const std::string* source, const std::string* prefix);
    void evict(Entries::iterator it);
    std::size_t startLevel() const;

    Limits limits_;
    Entries entries_;  // tickets grow: oldest first
    std::vector<std::uint64_t> tickets_;  // the same tickets in any order, for picking at random
    std::map<std::string, std::size_t> perSource_;
    std::map<std::string, std::size_t> perPrefix_;
    std::mt19937_64 random_;
    std::uint64_t next_ = 1;
    std::uint64_t dropped_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace tandem::daemon
