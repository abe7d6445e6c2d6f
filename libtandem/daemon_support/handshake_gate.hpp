// The connections a daemon has accepted but that have not finished their
// handshake yet, bounded per source address and in all. A full table makes
// room for the newcomer by dropping the oldest pending connection (of the
// newcomer's source when that source has its share, else of anyone), so
// sockets that never speak cost their holder a slot each for a moment only,
// and a client that completes its handshake promptly always gets through.
// Single-threaded: every call on the owner's I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tandem::daemon {

class HandshakeGate {
public:
    struct Limits {
        std::size_t total = 64;
        std::size_t perSource = 8;
    };
    // Closes the pending connection; it then releases its ticket (or not: release is idempotent).
    using Drop = std::function<void()>;

    explicit HandshakeGate(Limits limits) : limits_(limits) {}
    void setLimits(Limits limits) { limits_ = limits; }

    // Records a new pending connection from `source` (an address, without
    // port) and returns its ticket. Runs the Drop of whatever it evicts first.
    std::uint64_t admit(const std::string& source, Drop drop);
    // The connection finished its handshake or ended; unknown tickets are ignored.
    void release(std::uint64_t ticket);

    std::size_t pending() const { return entries_.size(); }
    std::size_t pendingFrom(const std::string& source) const;
    // Connections dropped to make room since the start, for summaries.
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Entry {
        std::string source;
        Drop drop;
    };
    void evict(std::map<std::uint64_t, Entry>::iterator it);

    Limits limits_;
    std::map<std::uint64_t, Entry> entries_;  // tickets grow: oldest first
    std::map<std::string, std::size_t> perSource_;
    std::uint64_t next_ = 1;
    std::uint64_t dropped_ = 0;
};

}  // namespace tandem::daemon
