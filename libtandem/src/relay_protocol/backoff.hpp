// How a device spaces its attempts to attach: 0.5 s, 1 s, 2 s, ... up to
// 30 s, each wait with "equal jitter" (half fixed, half random) so that many
// devices do not all come back at the same instant after a relay restart.
#pragma once

#include <chrono>
#include <random>

namespace tandem::relay {

class Backoff {
public:
    static constexpr std::chrono::milliseconds kFirst{500};
    static constexpr std::chrono::milliseconds kMax{30000};
    // An attachment that lasted this long was healthy: the next failure starts the backoff afresh.
    static constexpr std::chrono::milliseconds kHealthy{30000};

    // `max` caps the wait (kMax unless a test wants it short).
    explicit Backoff(std::chrono::milliseconds max = kMax) : max_(max), random_(std::random_device{}()) {}
    // The wait before the next attempt; each call counts one more failure.
    std::chrono::milliseconds next();
    // An attachment that lasted `lasted` ended.
    void attachmentEnded(std::chrono::steady_clock::duration lasted) {
        if (lasted >= kHealthy) failures_ = 0;
    }

private:
    std::chrono::milliseconds max_;
    unsigned failures_ = 0;
    std::mt19937 random_;
};

}  // namespace tandem::relay
