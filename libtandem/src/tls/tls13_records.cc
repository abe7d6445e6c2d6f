/*
 * Derives record keys from TLS 1.3 traffic secrets, and seals and opens records with them through
 * OpenSSL's EVP functions. TrafficSecrets gathers both secrets from key-log lines, and its
 * records() builds a Tls13Records once the handshake is finished. From then on seal() works on the
 * write direction and open() on the read direction, each taking its nonce from that direction's
 * sequence number. The number moves on with each record sealed or authenticated, so records must
 * be opened in the order they were sealed.
 */
#include "tls/tls13_records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace tandem::tls {
namespace {

// The same for all three suites. sealedSize() in the header counts these 16 bytes as a literal, so
// the two must agree.
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kIvSize = 12;

struct SuiteInfo {
    const char* cipher;
    const char* digest;
    std::size_t keyLength;
    // The digest's output size, which is also the size of a traffic secret; kMaxSecret must hold
    // the largest.
    std::size_t secretLength;
};

const SuiteInfo& info(Tls13Records::Suite suite) {
    // Indexed by the value of Suite, as is the array in cipherOf(), so the order must match the
    // enum.
    static const SuiteInfo suites[] = {
        {"AES-128-GCM", "SHA256", 16, 32},
        {"AES-256-GCM", "SHA384", 32, 48},
        {"ChaCha20-Poly1305", "SHA256", 32, 32},
    };
    return suites[static_cast<int>(suite)];
}

// Fetched once: an implicit fetch for every record would cost a look-up each.
EVP_CIPHER* cipherOf(Tls13Records::Suite suite) {
    static EVP_CIPHER* ciphers[] = {
        EVP_CIPHER_fetch(nullptr, info(Tls13Records::Suite::Aes128GcmSha256).cipher, nullptr),
        EVP_CIPHER_fetch(nullptr, info(Tls13Records::Suite::Aes256GcmSha384).cipher, nullptr),
        EVP_CIPHER_fetch(nullptr, info(Tls13Records::Suite::ChaCha20Poly1305Sha256).cipher, nullptr),
    };
    return ciphers[static_cast<int>(suite)];
}

// Shared by every Tls13Records on this thread that has no contexts of its own, so its state holds
// for one record only. Null when the allocation failed.
EVP_CIPHER_CTX* threadCipherContext() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                                      EVP_CIPHER_CTX_free);
    return ctx.get();
}

// HKDF-Expand-Label(secret, label, "", length) of RFC 8446 section 7.1.
bool expandLabel(const char* digest, const std::uint8_t* secret, std::size_t secretLength, const char* label,
                 std::uint8_t* out, std::size_t length) {
    static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!hkdf) return false;
    // Holds the output length in two bytes, the label with its length in front, and an empty
    // context. For "key" and 16 bytes of output that is 0, 16, 9, "tls13 key", 0: 13 bytes in all.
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
    // The traffic secret is already a pseudorandom key, so the extract step is left out; running
    // it would give keys the peer does not have.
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

// Goes by the two-byte suite number of the protocol; other suites, and a null cipher, give none.
std::optional<Tls13Records::Suite> Tls13Records::suiteOf(const SSL_CIPHER* cipher) {
    if (!cipher) return std::nullopt;
    switch (SSL_CIPHER_get_protocol_id(cipher)) {
        case 0x1301: return Suite::Aes128GcmSha256;
        case 0x1302: return Suite::Aes256GcmSha384;
        case 0x1303: return Suite::ChaCha20Poly1305Sha256;
        default: return std::nullopt;
    }
}

std::size_t Tls13Records::secretLength(Suite suite) { return info(suite).secretLength; }

Tls13Records::Tls13Records(Suite suite, const std::uint8_t* readSecret, const std::uint8_t* writeSecret, bool keyed)
    : suite_(suite) {
    const std::size_t n = secretLength(suite);
    std::memcpy(read_.secret, readSecret, n);
    std::memcpy(write_.secret, writeSecret, n);
    if (keyed) {
        read_.ctx = EVP_CIPHER_CTX_new();
        write_.ctx = EVP_CIPHER_CTX_new();
    }
    if (!cipherOf(suite) || (keyed && (!read_.ctx || !write_.ctx)) || !derive(read_) || !derive(write_)) {
        // The destructor does not run when the constructor throws, so the contexts are freed and
        // the secrets wiped here as well.
        EVP_CIPHER_CTX_free(read_.ctx);
        EVP_CIPHER_CTX_free(write_.ctx);
        OPENSSL_cleanse(&read_, sizeof read_);
        OPENSSL_cleanse(&write_, sizeof write_);
        throw std::runtime_error("cannot derive the TLS record keys");
    }
}

Tls13Records::~Tls13Records() {
    // Freed before the wipe, which also zeroes the pointers to them.
    EVP_CIPHER_CTX_free(read_.ctx);
    EVP_CIPHER_CTX_free(write_.ctx);
    OPENSSL_cleanse(&read_, sizeof read_);
    OPENSSL_cleanse(&write_, sizeof write_);
}

bool Tls13Records::derive(Direction& d) {
    const SuiteInfo& s = info(suite_);
    // A new key starts again at record zero; both peers count this way, so a number carried over
    // would give the wrong nonce.
    d.sequence = 0;
    if (!expandLabel(s.digest, d.secret, s.secretLength, "key", d.key, s.keyLength) ||
        !expandLabel(s.digest, d.secret, s.secretLength, "iv", d.iv, kIvSize))
        return false;
    // The direction's own context is keyed here, once per key; each record then sets only its nonce.
    return !d.ctx || EVP_CipherInit_ex2(d.ctx, cipherOf(suite_), d.key, nullptr, &d == &write_ ? 1 : 0, nullptr) == 1;
}

// Returns a context ready for one record, or null on failure. A direction's own context keeps its
// key and gets only the nonce; the thread's is given cipher, key and nonce each time.
EVP_CIPHER_CTX* Tls13Records::keyedFor(const Direction& d, const std::uint8_t* iv, bool encrypt) {
    if (d.ctx) return EVP_CipherInit_ex2(d.ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) == 1 ? d.ctx : nullptr;
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    return ctx && EVP_CipherInit_ex2(ctx, cipherOf(suite_), d.key, iv, encrypt ? 1 : 0, nullptr) == 1 ? ctx : nullptr;
}

// Replaces the secret by one expanded from it, then derives key and IV anew. The result goes
// through a separate buffer, so a failed expansion leaves the old secret and keys in place.
bool Tls13Records::update(Direction& d) {
    const SuiteInfo& s = info(suite_);
    std::uint8_t next[kMaxSecret];
    const bool ok = expandLabel(s.digest, d.secret, s.secretLength, "traffic upd", next, s.secretLength);
    if (ok) std::memcpy(d.secret, next, s.secretLength);
    OPENSSL_cleanse(next, sizeof next);
    return ok && derive(d);
}

void Tls13Records::nonce(const Direction& d, std::uint8_t* out) const {
    std::memcpy(out, d.iv, kIvSize);
    // XORs the sequence number, big-endian, into the last eight bytes of the IV. Number 258
    // (0x0102) changes out[11] by 2 and out[10] by 1; the first four bytes stay as they are.
    for (int i = 0; i < 8; ++i) out[kIvSize - 1 - i] ^= static_cast<std::uint8_t>(d.sequence >> (8 * i));
}

bool Tls13Records::seal(ContentType type, const std::uint8_t* data, std::size_t n, std::string& out) {
    if (n > kMaxPlaintext) return false;
    const std::size_t at = out.size();
    // May move the string's storage, so `data` must not point into `out`. On failure the string is
    // cut back to its old length.
    out.resize(at + sealedSize(n));
    if (seal(type, data, n, reinterpret_cast<std::uint8_t*>(out.data()) + at)) return true;
    out.resize(at);
    return false;
}

bool Tls13Records::seal(ContentType type, const std::uint8_t* data, std::size_t n, std::uint8_t* record) {
    const Piece piece{data, n};
    return seal(type, &piece, 1, record);
}

bool Tls13Records::seal(ContentType type, const Piece* pieces, std::size_t count, std::uint8_t* record) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += pieces[i].size;
    // Refusing the last sequence number keeps it from wrapping to zero, which would repeat a nonce
    // under the same key.
    if (n > kMaxPlaintext || write_.sequence == UINT64_MAX) return false;
    // One byte more than the data, for the content type that is encrypted behind it. With 100
    // bytes of data, inner is 101 and length 117, and the whole record takes 122.
    const std::size_t inner = n + 1;
    const std::size_t length = inner + kTagSize;
    const std::uint8_t header[kHeaderSize] = {ApplicationData, 3, 3, static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length)};
    std::memcpy(record, header, kHeaderSize);
    std::uint8_t* body = record + kHeaderSize;

    std::uint8_t iv[kIvSize];
    nonce(write_, iv);
    EVP_CIPHER_CTX* ctx = keyedFor(write_, iv, true);
    const std::uint8_t innerType = type;
    int produced = 0;
    int total = 0;
    // With no output buffer the header goes in as additional data: authenticated, not encrypted.
    bool ok = ctx && EVP_EncryptUpdate(ctx, nullptr, &produced, header, kHeaderSize) == 1;
    for (std::size_t i = 0; ok && i < count; ++i) {
        if (pieces[i].size == 0) continue;
        ok = EVP_EncryptUpdate(ctx, body + total, &produced, pieces[i].data, static_cast<int>(pieces[i].size)) == 1;
        total += produced;
    }
    if (ok) {
        ok = EVP_EncryptUpdate(ctx, body + total, &produced, &innerType, 1) == 1;
        total += produced;
    }
    if (ok) {
        ok = EVP_EncryptFinal_ex(ctx, body + total, &produced) == 1;
        total += produced;
    }
    // The tag goes right behind the ciphertext, so the cipher must have produced exactly `inner`
    // bytes first.
    ok = ok && static_cast<std::size_t>(total) == inner &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + inner) == 1;
    if (!ok) return false;
    ++write_.sequence;
    return true;
}

// The body is overwritten before the tag is checked, so when this returns none its contents must
// not be used.
std::optional<Tls13Records::Opened> Tls13Records::open(const std::uint8_t* header, std::uint8_t* body, std::size_t n) {
    // Once protected, every record says it is application data.
    if (header[0] != ApplicationData || n <= kTagSize || n > kMaxCiphertext || read_.sequence == UINT64_MAX)
        return std::nullopt;
    const std::size_t sealed = n - kTagSize;
    std::uint8_t iv[kIvSize];
    nonce(read_, iv);
    EVP_CIPHER_CTX* ctx = keyedFor(read_, iv, false);
    int produced = 0;
    int total = 0;
    bool ok = ctx && EVP_DecryptUpdate(ctx, nullptr, &produced, header, kHeaderSize) == 1 &&
              EVP_DecryptUpdate(ctx, body, &produced, body, static_cast<int>(sealed)) == 1;
    total = produced;
    // The final call is what compares the tag, so the expected one has to be set before it.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, body + sealed) == 1 &&
         EVP_DecryptFinal_ex(ctx, body + total, &produced) == 1;
    if (!ok) return std::nullopt;
    // Counted as soon as the record authenticates, even if its contents are rejected below,
    // because the peer has used up that number.
    ++read_.sequence;
    // The inner type is the last byte that is not padding.
    std::size_t end = sealed;
    while (end > 0 && body[end - 1] == 0) --end;
    if (end == 0) return std::nullopt;
    // If the body decrypts to 'h', 'i', 23, 0, 0, then end is 3, the type 23 and the length 2.
    const std::uint8_t type = body[end - 1];
    const std::size_t length = end - 1;
    // The limit on ciphertext leaves room for more than kMaxPlaintext, so the plaintext needs its
    // own check.
    if (length > kMaxPlaintext || (type != Alert && type != Handshake && type != ApplicationData)) return std::nullopt;
    return Opened{static_cast<ContentType>(type), length};
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

TrafficSecrets::~TrafficSecrets() { OPENSSL_cleanse(this, sizeof *this); }

void TrafficSecrets::take(const char* line) {
    // The secret is the last field, so it starts after the last space.
    const char* secret = std::strrchr(line, ' ');
    if (!secret) return;
    ++secret;
    // The comparison includes the space after the label, so a longer label with the same start
    // does not match.
    const bool isClient = std::strncmp(line, "CLIENT_TRAFFIC_SECRET_0 ", 24) == 0;
    const bool isServer = std::strncmp(line, "SERVER_TRAFFIC_SECRET_0 ", 24) == 0;
    if (!isClient && !isServer) return;
    // Two hex digits make a byte: 64 digits give 32. The limit keeps the loop within the arrays.
    const std::size_t length = std::strlen(secret) / 2;
    if (length > Tls13Records::kMaxSecret) return;
    std::uint8_t* to = isClient ? client : server;
    for (std::size_t i = 0; i < length; ++i) {
        const int hi = hexValue(secret[2 * i]);
        const int lo = hexValue(secret[2 * i + 1]);
        // Returns before the length is set; if it is still 0, records() will refuse.
        if (hi < 0 || lo < 0) return;
        to[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    (isClient ? clientLength : serverLength) = length;
}

std::unique_ptr<Tls13Records> TrafficSecrets::records(SSL* ssl, bool keyed) const {
    // Without tickets (see applyProtocolSettings) nothing follows a server's
    // Finished, and read-ahead is off: both directions are at their first
    // application record.
    if (!ssl || !SSL_is_init_finished(ssl) || SSL_version(ssl) != TLS1_3_VERSION || SSL_has_pending(ssl))
        return nullptr;
    const auto suite = Tls13Records::suiteOf(SSL_get_current_cipher(ssl));
    if (!suite) return nullptr;
    const std::size_t length = Tls13Records::secretLength(*suite);
    // Also catches a secret that never arrived, whose length is still 0.
    if (clientLength != length || serverLength != length) return nullptr;
    const bool isServer = SSL_is_server(ssl) == 1;
    try {
        // Each side reads with the other's secret: a server opens with the client's and seals with
        // its own.
        return std::make_unique<Tls13Records>(*suite, isServer ? client : server, isServer ? server : client, keyed);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace tandem::tls
