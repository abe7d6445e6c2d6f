// Online guessing, slowed: every failed proof (a server key at the relay, a
// token at the device) costs its source more. A source's score grows by one
// with each failure and decays with a half-life; past a few free failures
// the source is shut out for a time that doubles with every further point,
// up to a cap, so a guesser gets a handful of tries and then a trickle, while
// other sources see nothing of it. Repeated failures are summarised instead
// of logged one by one. Single-threaded.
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

    // Records a failure of `source`; returns a summary when one is due.
    std::optional<Summary> failed(const std::string& source, Clock::time_point now = Clock::now());
    // Whether `source` must wait before it may try again.
    bool shutOut(const std::string& source, Clock::time_point now = Clock::now()) const;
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
    double decayed(const Source& s, Clock::time_point now) const;
    void makeRoom(Clock::time_point now);

    Limits limits_;
    std::map<std::string, Source> sources_;
};

}  // namespace tandem::daemon
