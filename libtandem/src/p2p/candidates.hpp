// The addresses a side offers for a direct connection, and the checks on
// those a peer offers: a peer's list is only addresses to dial, and never
// one that would turn this host's dials on itself or on a whole link.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/byte_stream.hpp"

namespace tandem::p2p {

// What the relay saw ("IP:PORT", as its ok says) first, then this host's own
// interface addresses with `port`, of the family of the relay's view; at
// most wire::kMaxPunchCandidates, no repeats.
std::vector<asio::ip::tcp::endpoint> ownCandidates(const std::optional<asio::ip::tcp::endpoint>& observed,
                                                   unsigned short port);

// Whether a peer's candidate may be dialled: not loopback, unspecified,
// multicast or broadcast (limited, or of one of this host's links), not
// port 0.
bool dialable(const asio::ip::tcp::endpoint& candidate);

// The peer's candidates that may be dialled, without repeats, at most
// wire::kMaxPunchCandidates.
std::vector<asio::ip::tcp::endpoint> dialableOf(const std::vector<asio::ip::tcp::endpoint>& offered);

// A relayed connection's origin for going direct: `socket`'s local endpoint
// and what the relay's ok said it observed; none when the socket has no
// local endpoint.
std::optional<PunchOrigin> originOf(const asio::ip::tcp::socket& socket, const std::string& observed);

// "IP:PORT" or "[IPv6]:PORT" as the relay writes an observed address.
std::optional<asio::ip::tcp::endpoint> parseObserved(const std::string& text);
std::string formatObserved(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tandem::p2p
