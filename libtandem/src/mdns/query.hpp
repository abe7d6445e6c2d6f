// Query packets: questions with known answers, split over as many packets
// as it takes, each within one Ethernet frame (RFC 6762 7.2: TC marks that
// more known answers follow).
#pragma once

#include <cstdint>
#include <vector>

#include "mdns/dns_message.hpp"

namespace tandem::mdns {

constexpr std::size_t kMaxQueryPacket = 1440;

std::vector<std::vector<std::uint8_t>> buildQueries(const std::vector<dns::Question>& questions,
                                                    const std::vector<dns::Record>& knownAnswers);

// mDNS takes only standard queries and responses without an error code (RFC 6762 18.3, 18.11).
inline bool acceptable(const dns::Message& m) { return (m.flags & 0x7800) == 0 && (m.flags & 0x000F) == 0; }

}  // namespace tandem::mdns
