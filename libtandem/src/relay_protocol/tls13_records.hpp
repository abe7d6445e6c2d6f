// TLS 1.3 record protection (RFC 8446 section 5 and 7.3) from the traffic
// secrets of a handshake that OpenSSL finished: enough for a connection that
// only trades a few small records now and then, without OpenSSL's whole
// per-connection state (some 15 KiB), which is what an idle relay attachment
// would otherwise hold. Keys and nonces only; the cipher contexts are one per
// thread and keyed for each record.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tandem::relay {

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
    Tls13Records(Suite suite, const std::uint8_t* readSecret, const std::uint8_t* writeSecret);
    ~Tls13Records();
    Tls13Records(const Tls13Records&) = delete;
    Tls13Records& operator=(const Tls13Records&) = delete;

    // Appends one protected record of `type` holding `n` (at most
    // kMaxPlaintext) bytes to `out`; false when the cipher fails.
    bool seal(ContentType type, const std::uint8_t* data, std::size_t n, std::string& out);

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
    };
    bool derive(Direction& d);
    bool update(Direction& d);
    void nonce(const Direction& d, std::uint8_t* out) const;

    Suite suite_;
    Direction read_{};
    Direction write_{};
};

}  // namespace tandem::relay
