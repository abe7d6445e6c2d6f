#include "relay_protocol/proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <vector>

#include "relay_protocol/control_message.hpp"

namespace tandem::relay {
namespace {

using Digest = std::array<unsigned char, 32>;

// Each field is length-prefixed so that no two different tuples give the same input.
void appendField(std::string& out, std::string_view field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    out.append(field.data(), field.size());
}

bool digest(std::string_view key, std::string_view nonce, std::string_view productId,
            std::string_view deviceId, Digest& out) {
    std::string input = "tandem-relay/1 connect";
    appendField(input, nonce);
    appendField(input, productId);
    appendField(input, deviceId);
    unsigned int len = 0;
    // HMAC accepts an empty key only through a non-null pointer.
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    bool ok = HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(),
                   &len) != nullptr &&
              len == out.size();
    OPENSSL_cleanse(input.data(), input.size());
    return ok;
}

std::string hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

int nibble(char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1; }

}  // namespace

std::string serverKeyProof(std::string_view serverKey, std::string_view nonce,
                           std::string_view productId, std::string_view deviceId) {
    Digest d{};
    if (!digest(serverKey, nonce, productId, deviceId, d)) return {};
    return hex(d.data(), d.size());
}

bool proofMatches(std::string_view serverKey, std::string_view nonce, std::string_view productId,
                  std::string_view deviceId, std::string_view proof) {
    if (!isLowerHex(proof, kProofHexLength)) return false;
    Digest given{};
    for (std::size_t i = 0; i < given.size(); ++i)
        given[i] = static_cast<unsigned char>(nibble(proof[2 * i]) << 4 | nibble(proof[2 * i + 1]));
    Digest expected{};
    if (!digest(serverKey, nonce, productId, deviceId, expected)) return false;
    bool equal = CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
    OPENSSL_cleanse(expected.data(), expected.size());
    return equal;
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return {};
    return hex(buf.data(), buf.size());
}

}  // namespace tandem::relay
