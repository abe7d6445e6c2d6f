// Online guessing, slowed: every failed proof (a server key at the relay, a
// token at the device) costs its source more. A source's score grows by one
// with each failure and decays with a half-life; past a few free failures
// the source is shut out for a time that doubles with every further point,
// up to a cap, so a guesser gets a handful of tries and then a trickle, while
// other sources see nothing of it. Failures also add up by prefix (an IPv4
// /24, an IPv6 /64), which gets a larger free allowance: one attacker holds
// many addresses of a prefix, and each of them must not bring its own
// handful. Repeated failures are summarised instead of logged one by one.
// Single-threaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tandem::daemon {

class PenaltyBox {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        double freeFailures = 5;                      // score allowed before any wait
        std::chrono::milliseconds halfLife{30000};    // of the score
        std::chrono::milliseconds firstWait{100};     // the wait at one point past the free ones
        std::chrono::milliseconds maxWait{60000};
        std::chrono::milliseconds summaryEvery{10000};  // one line per source at most this often
        std::size_t maxSources = 4096;                // tracked at once; the calmest go first
        double prefixFreeFailures = 20;               // a prefix's score allowed before any wait
    };
    struct Summary {
        std::uint64_t failures;              // since the last summary of this source
        std::chrono::milliseconds shutOut;   // what the source waits now
    };

    PenaltyBox() : PenaltyBox(Limits{}) {}
    explicit PenaltyBox(Limits limits) : limits_(limits) {}

    // The key of an address: the address itself, or its /64 for IPv6 (one
    // host can hold a whole /64).
    static std::string sourceOf(const std::string& address);
    // The prefix an address counts under besides itself: its IPv4 /`ipv4Bits`
    // or its IPv6 /64; the address itself when it is none.
    static std::string prefixOf(const std::string& address, unsigned ipv4Bits = 24);

    // Records a failure of `source`, and of `prefix` when given; returns a
    // summary of the source when one is due.
    std::optional<Summary> failed(const std::string& source, const std::string& prefix = {},
                                  Clock::time_point now = Clock::now());
    // Whether `source`, or its `prefix` when given, must wait before it may try again.
    bool shutOut(const std::string& source, const std::string& prefix = {}, Clock::time_point now = Clock::now()) const;
    std::size_t tracked() const { return sources_.size(); }

private:
    struct Source {
        double score = 0;
        Clock::time_point updated;
        Clock::time_point until;          // shut out until then
        Clock::time_point reported;
        std::uint64_t unreported = 0;
        bool everReported = false;
    };
    using Sources = std::map<std::string, Source>;
    double decayed(const Source& s, Clock::time_point now) const;
    void makeRoom(Sources& sources, Clock::time_point now);
    // Adds a failure to `key` of `sources`, which waits past `freeFailures`.
    Source& score(Sources& sources, const std::string& key, double freeFailures, Clock::time_point now);
    static bool waits(const Sources& sources, const std::string& key, Clock::time_point now);

    Limits limits_;
    Sources sources_;
    Sources prefixes_;
};

}  // namespace tandem::daemon
