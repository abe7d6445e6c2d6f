// Lines that an outside party can make a daemon write (a connection that
// fails, a relay's request it ignores) must not let that party fill the
// disk: a few at once, then one per interval, each passed line saying how
// many like it were held back. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tandem::daemon {

class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    // `burst` lines at once, then one more each `every`.
    LogBudget(std::size_t burst, Clock::duration every) : burst_(burst), every_(every) {}

    // `line` as it may be written now (with how many were held back since the
    // last, when some were), or empty when it is held back.
    std::string pass(const std::string& line, Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    const std::size_t burst_;
    const Clock::duration every_;
    // Time earned for lines, `every` each, at most `burst` of them.
    Clock::duration credit_{};
    bool started_ = false;
    Clock::time_point last_{};
    std::uint64_t held_ = 0;
};

}  // namespace tandem::daemon
