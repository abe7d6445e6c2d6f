// HMAC-SHA256 over length-prefixed fields: how one side shows that it holds a
// secret without sending it (the relay's server-key proof, the token proof).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tandem::crypto {

using Mac = std::array<unsigned char, 32>;

// A 4-byte big-endian length, then the field: no two different tuples of
// fields give the same input.
void appendField(std::string& out, std::string_view field);

// False on failure. An empty key is allowed.
bool hmacSha256(std::string_view key, std::string_view message, Mac& out);

}  // namespace tandem::crypto
