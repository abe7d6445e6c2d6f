// The frames by which a relayed client and device go direct (TCP hole
// punching): the client offers the addresses it may be reached at, the
// device answers with its own, and the client says when to dial. The round
// trip from offer to answer times the dials so that both sides' SYNs cross.
//
// PunchOffer  payload: u8 attempt, u8 count, count candidates
// PunchAnswer payload: u8 attempt, u16 code, u8 count, count candidates
// PunchGo     payload: u8 attempt
// candidate: u8 family (4 or 6), 4 or 16 address bytes, u16 port (not 0).
// An answer's code is Ok, or StreamRefused when the device will not punch
// (switched off, or the session did not come through a relay).
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "wire/codes.hpp"
#include "wire/frame.hpp"

namespace tandem::wire {

inline constexpr std::size_t kMaxPunchCandidates = 8;

struct PunchOffer {
    std::uint8_t attempt = 1;
    std::vector<asio::ip::tcp::endpoint> candidates;
};

struct PunchAnswer {
    std::uint8_t attempt = 1;
    Code code = Code::Ok;
    std::vector<asio::ip::tcp::endpoint> candidates;
};

// Whole frames, header included; false (nothing appended) past
// kMaxPunchCandidates or with a port 0.
bool encodePunchOffer(Bytes& out, const PunchOffer& offer);
bool encodePunchAnswer(Bytes& out, const PunchAnswer& answer);
void encodePunchGo(Bytes& out, std::uint8_t attempt);

// From a frame's payload; nullopt when malformed.
std::optional<PunchOffer> decodePunchOffer(const std::uint8_t* payload, std::size_t size);
std::optional<PunchAnswer> decodePunchAnswer(const std::uint8_t* payload, std::size_t size);
std::optional<std::uint8_t> decodePunchGo(const std::uint8_t* payload, std::size_t size);

}  // namespace tandem::wire
