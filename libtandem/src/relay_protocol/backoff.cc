#include "relay_protocol/backoff.hpp"

#include <algorithm>

namespace tandem::relay {

std::chrono::milliseconds Backoff::next() {
    const long long cap = std::min<long long>(max_.count(), kFirst.count() << std::min(failures_, 16u));
    ++failures_;
    std::uniform_int_distribution<long long> jitter(0, cap / 2);
    return std::chrono::milliseconds(cap - cap / 2 + jitter(random_));
}

}  // namespace tandem::relay
