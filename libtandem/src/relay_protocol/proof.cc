/*
 * Makes and checks the keyed digest that ties a server key to one connection and device, and
 * produces random hex. Both directions go through digest(), so the two ends agree only if they
 * pass the same values in the same roles.
 */
#include "relay_protocol/proof.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "core/hmac.hpp"
#include "core/keys.hpp"
#include "relay_protocol/control_message.hpp"

namespace tandem::relay {
namespace {

using crypto::Mac;

bool digest(std::string_view key, std::string_view binding, std::string_view productId,
            std::string_view deviceId, Mac& out) {
    // The fixed prefix and the field order are part of what both ends compute; changing either
    // makes existing proofs fail to match.
    std::string input = "tandem-relay/1 connect";
    crypto::appendField(input, binding);
    crypto::appendField(input, productId);
    crypto::appendField(input, deviceId);
    const bool ok = crypto::hmacSha256(key, input, out);
    OPENSSL_cleanse(input.data(), input.size());
    return ok;
}

// Uppercase digits give -1 too, so the input must have been checked first.
int nibble(char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1; }

}  // namespace

std::string serverKeyProof(std::string_view serverKey, std::string_view binding,
                           std::string_view productId, std::string_view deviceId) {
    Mac d{};
    // An empty string means that the HMAC failed, so callers must test for it.
    if (!digest(serverKey, binding, productId, deviceId, d)) return {};
    return crypto::lowerHex(d.data(), d.size());
}

bool proofMatches(std::string_view serverKey, std::string_view binding, std::string_view productId,
                  std::string_view deviceId, std::string_view proof) {
    // Has to precede the decoding, which indexes the text in pairs and ignores nibble()'s -1. The
    // pair "a3" becomes 10 << 4 | 3 = 163.
    if (!isLowerHex(proof, kProofHexLength)) return false;
    Mac given{};
    for (std::size_t i = 0; i < given.size(); ++i)
        given[i] = static_cast<unsigned char>(nibble(proof[2 * i]) << 4 | nibble(proof[2 * i + 1]));
    Mac expected{};
    if (!digest(serverKey, binding, productId, deviceId, expected)) return false;
    bool equal = CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
    // The expected digest is itself a valid proof for this connection, so it is not left on the
    // stack.
    OPENSSL_cleanse(expected.data(), expected.size());
    return equal;
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // On failure the buffer is dropped, not returned as zeros.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return {};
    return crypto::lowerHex(buf.data(), buf.size());
}

}  // namespace tandem::relay
