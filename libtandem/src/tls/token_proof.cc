/*
 * Computes and checks the proof that a client knows a connect token, bound to one TLS session. The
 * first tokenProof() does the HMAC, the overload for a channel fetches the exporter for it, and
 * tokenProofMatches() fetches the exporter once and recomputes the proof for each token. The
 * exporter and the expected proofs are wiped after use.
 */
#include "tls/token_proof.hpp"

#include <openssl/crypto.h>

#include "core/hmac.hpp"
#include "wire/hello.hpp"

namespace tandem::tls {

static_assert(wire::kTokenProofSize == std::tuple_size<crypto::Mac>::value);

std::string tokenProof(std::string_view exporter, std::string_view token, std::string_view productId,
                       std::string_view deviceId) {
    if (exporter.size() != kTokenExporterSize) return {};
    std::string input(exporter);
    // Each field carries its length, so the pairs "ab", "c" and "a", "bc" give different input.
    crypto::appendField(input, productId);
    crypto::appendField(input, deviceId);
    crypto::Mac mac{};
    const bool ok = crypto::hmacSha256(token, input, mac);
    OPENSSL_cleanse(input.data(), input.size());
    std::string out = ok ? std::string(reinterpret_cast<const char*>(mac.data()), mac.size()) : std::string();
    OPENSSL_cleanse(mac.data(), mac.size());
    return out;
}

std::string tokenProof(const TlsChannel& channel, std::string_view token, std::string_view productId,
                       std::string_view deviceId) {
    std::string exporter = channel.exportKeyingMaterial(kTokenExporterLabel, kTokenExporterSize);
    std::string proof = tokenProof(exporter, token, productId, deviceId);
    OPENSSL_cleanse(exporter.data(), exporter.size());
    return proof;
}

bool tokenProofMatches(const TlsChannel& channel, const std::vector<std::string>& tokens,
                       std::string_view productId, std::string_view deviceId, std::string_view proof) {
    if (proof.size() != wire::kTokenProofSize) return false;
    std::string exporter = channel.exportKeyingMaterial(kTokenExporterLabel, kTokenExporterSize);
    bool found = false;
    // A match does not end the loop, and an empty list gives false.
    for (const auto& token : tokens) {
        std::string expected = tokenProof(exporter, token, productId, deviceId);
        // A failed HMAC leaves `expected` empty; the size test rejects it before CRYPTO_memcmp()
        // would read past its end.
        if (expected.size() == proof.size() && CRYPTO_memcmp(expected.data(), proof.data(), proof.size()) == 0)
            found = true;
        OPENSSL_cleanse(expected.data(), expected.size());
    }
    OPENSSL_cleanse(exporter.data(), exporter.size());
    return found;
}

}  // namespace tandem::tls
