// The server connect token never crosses the wire. The client's hello carries
//   proof = HMAC-SHA256(key = token, exporter || len(productId) || productId
//                                             || len(deviceId) || deviceId)
// where exporter is this TLS session's keying material for the label below
// (32 bytes, no context) and len a 4-byte big-endian count. Whoever terminates
// the client's TLS in the device's place holds another session than the
// device: it learns no token, and the proof it got is worth nothing on any
// session of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tls/tls_channel.hpp"

namespace tandem::tls {

inline constexpr const char* kTokenExporterLabel = "EXPORTER-tandem-token";
inline constexpr std::size_t kTokenExporterSize = 32;

// wire::kTokenProofSize raw bytes; empty on failure.
std::string tokenProof(std::string_view exporter, std::string_view token, std::string_view productId,
                       std::string_view deviceId);
// The proof for `token` on this channel, whose handshake has completed.
std::string tokenProof(const TlsChannel& channel, std::string_view token, std::string_view productId,
                       std::string_view deviceId);

// Whether `proof` is that of one of `tokens` on this channel. Every token is
// tried and compared in constant time, so the time says nothing of which.
bool tokenProofMatches(const TlsChannel& channel, const std::vector<std::string>& tokens,
                       std::string_view productId, std::string_view deviceId, std::string_view proof);

}  // namespace tandem::tls
