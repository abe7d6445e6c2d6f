// What the relay has done since it started, for its metrics: counted where
// it happens (a refusal sent, a splice made and ended), read by the metrics
// endpoint. Process-wide and lock-free: every I/O thread adds to them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "relay_protocol/control_message.hpp"

namespace tandem::relay_server {

struct RelayCounters {
    static constexpr std::size_t kRefusals = 6;  // the kinds of relay::Refusal
    std::array<std::atomic<std::uint64_t>, kRefusals> refusals{};
    std::atomic<std::uint64_t> splicesOpened{0};
    std::atomic<std::uint64_t> splicesEnded{0};
    std::atomic<std::uint64_t> bytesToDevice{0};
    std::atomic<std::uint64_t> bytesToClient{0};
};

RelayCounters& relayCounters();
void countRefusal(relay::Refusal reason);

}  // namespace tandem::relay_server
