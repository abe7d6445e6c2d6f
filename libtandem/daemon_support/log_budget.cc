/*
 * Meters log lines against a stock of earned time, which grows with the clock up to a cap.
 */
#include "daemon_support/log_budget.hpp"

#include <algorithm>

namespace tandem::daemon {

std::string LogBudget::pass(const std::string& line, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::duration full = every_ * static_cast<Clock::rep>(burst_);
    if (!started_) {
        started_ = true;
        credit_ = full;
    } else if (now > last_) {
        credit_ = std::min(full, credit_ + (now - last_));
    }
    last_ = std::max(last_, now);
    // With burst 2 and `every` 10 s, a third line at once finds no credit; 10 s later one passes.
    if (credit_ < every_) {
        ++held_;
        return {};
    }
    credit_ -= every_;
    if (held_ == 0) return line;
    std::string out = line + " (" + std::to_string(held_) + " such line" + (held_ == 1 ? "" : "s") +
                      " held back before this one)";
    held_ = 0;
    return out;
}

}  // namespace tandem::daemon
