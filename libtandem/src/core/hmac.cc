/*
 * Frames fields into one byte string and computes a keyed digest over such a message.
 */
#include "core/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

namespace tandem::crypto {

void appendField(std::string& out, std::string_view field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    // High byte first: "abc" becomes 00 00 00 03 61 62 63.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    out.append(field.data(), field.size());
}

bool hmacSha256(std::string_view key, std::string_view message, Mac& out) {
    // HMAC takes an empty key only through a non-null pointer.
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    unsigned int len = 0;
    // A null return or a length other than the 32 bytes of Mac counts as failure.
    return HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
                &len) != nullptr &&
           len == out.size();
}

}  // namespace tandem::crypto
