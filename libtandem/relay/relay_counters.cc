/*
 * Keeps one set of counters for the whole process and ignores a refusal whose number falls outside
 * the array.
 */
#include "relay_counters.hpp"

namespace tandem::relay_server {

RelayCounters& relayCounters() {
    static RelayCounters counters;
    return counters;
}

void countRefusal(relay::Refusal reason) {
    const auto i = static_cast<std::size_t>(reason);
    if (i < RelayCounters::kRefusals) relayCounters().refusals[i].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tandem::relay_server
