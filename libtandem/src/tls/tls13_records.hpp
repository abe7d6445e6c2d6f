// TLS 1.3 record protection (RFC 8446 section 5 and 7.3) from the traffic
// secrets of a handshake that OpenSSL finished. Two uses:
// - a connection that only trades a few small records now and then, without
//   OpenSSL's whole per-connection state (some 15 KiB), which is what an idle
//   relay attachment would otherwise hold: keys and nonces only, the cipher
//   contexts one per thread and keyed for each record;
// - a session's bulk, sealed from the caller's bytes straight into the
//   output and opened in place in the input, without the copies that
//   OpenSSL's record layer makes: with keyed contexts, one per direction.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tandem::tls {

class Tls13Records {
public:
    enum class Suite { Aes128GcmSha256, Aes256GcmSha384, ChaCha20Poly1305Sha256 };
    enum ContentType : std::uint8_t { Alert = 21, Handshake = 22, ApplicationData = 23 };
    static constexpr std::size_t kHeaderSize = 5;
    static constexpr std::size_t kMaxPlaintext = 16384;
    static constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
    static constexpr std::size_t kMaxSecret = 48;

    // The suite of a TLS 1.3 cipher, or none for anything else.
    static std::optional<Suite> suiteOf(const SSL_CIPHER* cipher);
    static std::size_t secretLength(Suite suite);

    // From the secrets of the two directions (each secretLength(suite) bytes).
    // Throws std::runtime_error when the keys cannot be derived.
    // `keyed`: each direction keeps a cipher context keyed once (some 1.5 KiB
    // more), instead of keying the thread's for every record.
    Tls13Records(Suite suite, const std::uint8_t* readSecret, const std::uint8_t* writeSecret, bool keyed = false);
    ~Tls13Records();
    Tls13Records(const Tls13Records&) = delete;
    Tls13Records& operator=(const Tls13Records&) = delete;

    // Appends one protected record of `type` holding `n` (at most
    // kMaxPlaintext) bytes to `out`; false when the cipher fails.
    bool seal(ContentType type, const std::uint8_t* data, std::size_t n, std::string& out);
    // The same into `out`, which has room for sealedSize(n) bytes.
    bool seal(ContentType type, const std::uint8_t* data, std::size_t n, std::uint8_t* out);
    // One record of the pieces in turn (together at most kMaxPlaintext bytes):
    // a message gathered from several buffers is encrypted without a copy.
    struct Piece {
        const std::uint8_t* data;
        std::size_t size;
    };
    bool seal(ContentType type, const Piece* pieces, std::size_t count, std::uint8_t* out);
    static constexpr std::size_t sealedSize(std::size_t n) { return kHeaderSize + n + 1 + 16; }
    // Records sealed with the current write keys; past about 2^24 of them,
    // AES-GCM's keys should change (RFC 8446 section 5.5).
    std::uint64_t writeSequence() const { return write_.sequence; }

    struct Opened {
        ContentType type;
        std::size_t length;  // of the plaintext, which now starts at the body
    };
    // Decrypts the record `header` + `body` (its `n` bytes) in place; none when
    // it does not authenticate or is malformed.
    std::optional<Opened> open(const std::uint8_t* header, std::uint8_t* body, std::size_t n);

    // The next generation of a direction's keys, after a KeyUpdate.
    bool updateRead() { return update(read_); }
    bool updateWrite() { return update(write_); }

private:
    struct Direction {
        std::uint8_t secret[kMaxSecret];
        std::uint8_t key[32];
        std::uint8_t iv[12];
        std::uint64_t sequence = 0;
        EVP_CIPHER_CTX* ctx = nullptr;  // keyed; none: the thread's, keyed per record
    };
    EVP_CIPHER_CTX* keyedFor(const Direction& d, const std::uint8_t* iv, bool encrypt);
    bool derive(Direction& d);
    bool update(Direction& d);
    void nonce(const Direction& d, std::uint8_t* out) const;

    Suite suite_;
    Direction read_{};
    Direction write_{};
};

// The first application traffic secrets of a handshake, as OpenSSL's key-log
// callback hands them over; kept in memory only, never written anywhere.
struct TrafficSecrets {
    std::uint8_t client[Tls13Records::kMaxSecret];
    std::uint8_t server[Tls13Records::kMaxSecret];
    std::size_t clientLength = 0;
    std::size_t serverLength = 0;
    TrafficSecrets() = default;
    TrafficSecrets(const TrafficSecrets&) = delete;
    TrafficSecrets& operator=(const TrafficSecrets&) = delete;
    ~TrafficSecrets();

    // One line of the key log ("LABEL CLIENT_RANDOM SECRET" in hex, the NSS
    // key log format); lines of other secrets are passed over.
    void take(const char* line);
    // The records of `ssl`'s finished TLS 1.3 handshake, with nothing read or
    // written since; null when they cannot be had.
    std::unique_ptr<Tls13Records> records(SSL* ssl, bool keyed) const;
};

}  // namespace tandem::tls
