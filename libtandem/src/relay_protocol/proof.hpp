// How a client proves to the relay that it holds one of a product's server
// keys without sending the key: an HMAC-SHA256, keyed with the server key,
// over what it is bound to (the connection's TLS exporter, which a man in the
// middle cannot make the same on both of his connections), the product id and the device
// id. A proof is good for one connection only, and names the device it is for.
#pragma once

#include <string>
#include <string_view>

namespace tandem::relay {

// 64 lowercase hex digits.
std::string serverKeyProof(std::string_view serverKey, std::string_view binding,
                           std::string_view productId, std::string_view deviceId);

// Constant time in the proof's content.
bool proofMatches(std::string_view serverKey, std::string_view binding, std::string_view productId,
                  std::string_view deviceId, std::string_view proof);

// 2 * bytes lowercase hex digits from the system's random source; empty on failure.
std::string randomHex(std::size_t bytes);

}  // namespace tandem::relay
