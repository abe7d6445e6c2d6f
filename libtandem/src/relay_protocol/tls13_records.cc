/*
 * Seals and opens TLS 1.3 records directly with OpenSSL's ciphers, starting from the traffic
 * secrets of a connection. Each direction has its own secret, key, IV and sequence number:
 * derive() expands the first into the next two and restarts the count, and update() steps the
 * secret before doing the same. The sequence number is not sent with a record, so each direction's
 * records must be processed once and in stream order.
 */
#include "relay_protocol/tls13_records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace tandem::relay {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kIvSize = 12;

struct SuiteInfo {
    const char* cipher;
    const char* digest;
    std::size_t keyLength;
    std::size_t secretLength;
};

const SuiteInfo& info(Tls13Records::Suite suite) {
    static const SuiteInfo suites[] = {
        {"AES-128-GCM", "SHA256", 16, 32},
        {"AES-256-GCM", "SHA384", 32, 48},
        {"ChaCha20-Poly1305", "SHA256", 32, 32},
    };
    // The enumerator's value is the row index, so this table and the one in cipherOf() must keep
    // the order of Suite.
    return suites[static_cast<int>(suite)];
}

// Fetched once: an implicit fetch for every record would cost a look-up each.
EVP_CIPHER* cipherOf(Tls13Records::Suite suite) {
    // An entry is null if its fetch failed, and stays null; the constructor checks for that before
    // any record is handled.
    static EVP_CIPHER* ciphers[] = {
        EVP_CIPHER_fetch(nullptr, info(Tls13Records::Suite::Aes128GcmSha256).cipher, nullptr),
        EVP_CIPHER_fetch(nullptr, info(Tls13Records::Suite::Aes256GcmSha384).cipher, nullptr),
        EVP_CIPHER_fetch(nullptr, info(Tls13Records::Suite::ChaCha20Poly1305Sha256).cipher, nullptr),
    };
    return ciphers[static_cast<int>(suite)];
}

// One context per thread, reused for both directions and all connections. Each record initialises
// it again with cipher, key and nonce, so nothing carries over. Null when the allocation failed.
EVP_CIPHER_CTX* threadCipherContext() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                                      EVP_CIPHER_CTX_free);
    return ctx.get();
}

// HKDF-Expand-Label(secret, label, "", length) of RFC 8446 section 7.1.
bool expandLabel(const char* digest, const std::uint8_t* secret, std::size_t secretLength, const char* label,
                 std::uint8_t* out, std::size_t length) {
    // Fetched on the first call only; if that fails, later calls fail as well.
    static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!hkdf) return false;
    // Two bytes of output length, one of label length, up to 255 of label and one for the empty
    // context. For "key" with length 16 this is 00 10 09, "tls13 key", 00: 13 bytes in all.
    std::uint8_t hkdfLabel[2 + 1 + 255 + 1];
    const std::size_t labelLength = 6 + std::strlen(label);
    if (labelLength > 255) return false;
    std::size_t at = 0;
    hkdfLabel[at++] = static_cast<std::uint8_t>(length >> 8);
    hkdfLabel[at++] = static_cast<std::uint8_t>(length);
    hkdfLabel[at++] = static_cast<std::uint8_t>(labelLength);
    std::memcpy(hkdfLabel + at, "tls13 ", 6);
    std::memcpy(hkdfLabel + at + 6, label, labelLength - 6);
    at += labelLength;
    hkdfLabel[at++] = 0;  // no context

    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf), EVP_KDF_CTX_free);
    if (!ctx) return false;
    // The secret is already a pseudorandom key, so HKDF's extract step must be left out. The size
    // 0 given with the strings makes OpenSSL measure them itself.
    char mode[] = "EXPAND_ONLY";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret), secretLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, hkdfLabel, at),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), out, length, params) == 1;
}

}  // namespace

std::optional<Tls13Records::Suite> Tls13Records::suiteOf(const SSL_CIPHER* cipher) {
    if (!cipher) return std::nullopt;
    // The two-byte suite number from the TLS registry. Other suites give an empty result, as there
    // is no table row for them.
    switch (SSL_CIPHER_get_protocol_id(cipher)) {
        case 0x1301: return Suite::Aes128GcmSha256;
        case 0x1302: return Suite::Aes256GcmSha384;
        case 0x1303: return Suite::ChaCha20Poly1305Sha256;
        default: return std::nullopt;
    }
}

std::size_t Tls13Records::secretLength(Suite suite) { return info(suite).secretLength; }

Tls13Records::Tls13Records(Suite suite, const std::uint8_t* readSecret, const std::uint8_t* writeSecret)
    : suite_(suite) {
    // Both pointers must lead to at least this many bytes, 32 or 48 depending on the suite.
    const std::size_t n = secretLength(suite);
    std::memcpy(read_.secret, readSecret, n);
    std::memcpy(write_.secret, writeSecret, n);
    if (!cipherOf(suite) || !derive(read_) || !derive(write_)) {
        // The destructor does not run for an object whose constructor throws, so the secrets are
        // wiped here.
        OPENSSL_cleanse(&read_, sizeof read_);
        OPENSSL_cleanse(&write_, sizeof write_);
        throw std::runtime_error("cannot derive the TLS record keys");
    }
}

Tls13Records::~Tls13Records() {
    OPENSSL_cleanse(&read_, sizeof read_);
    OPENSSL_cleanse(&write_, sizeof write_);
}

bool Tls13Records::derive(Direction& d) {
    const SuiteInfo& s = info(suite_);
    // Restarting at 0 goes with a fresh key and IV; under the old key it would repeat nonces.
    d.sequence = 0;
    return expandLabel(s.digest, d.secret, s.secretLength, "key", d.key, s.keyLength) &&
           expandLabel(s.digest, d.secret, s.secretLength, "iv", d.iv, kIvSize);
}

bool Tls13Records::update(Direction& d) {
    const SuiteInfo& s = info(suite_);
    // A separate buffer, so that a failed expansion leaves the current secret as it was. Both ends
    // must step a direction at the same record, or the next one will not open.
    std::uint8_t next[kMaxSecret];
    const bool ok = expandLabel(s.digest, d.secret, s.secretLength, "traffic upd", next, s.secretLength);
    if (ok) std::memcpy(d.secret, next, s.secretLength);
    OPENSSL_cleanse(next, sizeof next);
    return ok && derive(d);
}

void Tls13Records::nonce(const Direction& d, std::uint8_t* out) const {
    std::memcpy(out, d.iv, kIvSize);
    // XORs the sequence number, big-endian, into the last 8 bytes of the IV. For sequence 0x0102,
    // byte 11 is XORed with 02 and byte 10 with 01; the first four bytes never change.
    for (int i = 0; i < 8; ++i) out[kIvSize - 1 - i] ^= static_cast<std::uint8_t>(d.sequence >> (8 * i));
}

bool Tls13Records::seal(ContentType type, const std::uint8_t* data, std::size_t n, std::string& out) {
    // Refuses at the top of the counter, since wrapping round would reuse a nonce under the same
    // key.
    if (n > kMaxPlaintext || write_.sequence == UINT64_MAX) return false;
    // One byte more for the inner type, then the tag. For n = 100, inner is 101 and length 117, so
    // the header ends in 00 75 and out grows by 122 bytes.
    const std::size_t inner = n + 1;
    const std::size_t length = inner + kTagSize;
    const std::uint8_t header[kHeaderSize] = {ApplicationData, 3, 3, static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length)};
    const std::size_t at = out.size();
    // This may move the string's storage, so data must not point into out, and the record pointer
    // is taken only afterwards.
    out.resize(at + kHeaderSize + length);
    auto* record = reinterpret_cast<std::uint8_t*>(out.data()) + at;
    std::memcpy(record, header, kHeaderSize);
    std::uint8_t* body = record + kHeaderSize;

    std::uint8_t iv[kIvSize];
    nonce(write_, iv);
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    const std::uint8_t innerType = type;
    int produced = 0;
    int total = 0;
    // The null output feeds the header in as additional data: it is authenticated but not
    // encrypted.
    bool ok = ctx && EVP_EncryptInit_ex2(ctx, cipherOf(suite_), write_.key, iv, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &produced, header, kHeaderSize) == 1;
    // An empty record is allowed and carries just its type; data is not touched then.
    if (ok && n > 0) {
        ok = EVP_EncryptUpdate(ctx, body, &produced, data, static_cast<int>(n)) == 1;
        total += produced;
    }
    if (ok) {
        // The real type is encrypted behind the data, and no padding follows it.
        ok = EVP_EncryptUpdate(ctx, body + total, &produced, &innerType, 1) == 1;
        total += produced;
    }
    if (ok) {
        ok = EVP_EncryptFinal_ex(ctx, body + total, &produced) == 1;
        total += produced;
    }
    ok = ok && static_cast<std::size_t>(total) == inner &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + inner) == 1;
    if (!ok) {
        // Takes off the partial record, leaving what out held before. The sequence number has not
        // advanced either.
        out.resize(at);
        return false;
    }
    ++write_.sequence;
    return true;
}

std::optional<Tls13Records::Opened> Tls13Records::open(const std::uint8_t* header, std::uint8_t* body, std::size_t n) {
    // Once protected, every record says it is application data.
    if (header[0] != ApplicationData || n <= kTagSize || n > kMaxCiphertext || read_.sequence == UINT64_MAX)
        return std::nullopt;
    // At least 1, because the check above refuses bodies no longer than the tag.
    const std::size_t sealed = n - kTagSize;
    std::uint8_t iv[kIvSize];
    nonce(read_, iv);
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    int produced = 0;
    int total = 0;
    // Decrypts in place, before the tag is checked. When open() returns nothing, the body may
    // already be overwritten, so it must be neither used nor tried again.
    bool ok = ctx && EVP_DecryptInit_ex2(ctx, cipherOf(suite_), read_.key, iv, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &produced, header, kHeaderSize) == 1 &&
              EVP_DecryptUpdate(ctx, body, &produced, body, static_cast<int>(sealed)) == 1;
    total = produced;
    // The expected tag has to be set before the final call, which does the comparison.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, body + sealed) == 1 &&
         EVP_DecryptFinal_ex(ctx, body + total, &produced) == 1;
    if (!ok) return std::nullopt;
    // Counts each record whose tag verified, even if its content is refused below.
    ++read_.sequence;
    // The inner type is the last byte that is not padding.
    std::size_t end = sealed;
    while (end > 0 && body[end - 1] == 0) --end;
    // Nothing but zeros means that there is no type byte, which TLS 1.3 does not allow.
    if (end == 0) return std::nullopt;
    // With two data bytes, a type and two zeros, sealed is 5 and end stops at 3, so the type is
    // body[2] and the length 2.
    const std::uint8_t type = body[end - 1];
    const std::size_t length = end - 1;
    if (length > kMaxPlaintext || (type != Alert && type != Handshake && type != ApplicationData)) return std::nullopt;
    return Opened{static_cast<ContentType>(type), length};
}

}  // namespace tandem::relay
