// The TLS parameters of tandem/1: TLS 1.3 only, ALPN "tandem/1", groups
// X25519 then P-256, both sides present a self-signed certificate whose
// signature must verify with its own key; no CA. A peer is its fingerprint.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace tandem::tls {

inline constexpr const char* kAlpn = "tandem/1";
inline constexpr const char* kGroups = "X25519:P-256";

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// What every TLS context of ours has, the relay's too: TLS 1.3 only, the key
// exchange groups above, the cipher suites, no session tickets. False when
// OpenSSL refuses one of them.
bool applyProtocolSettings(SSL_CTX* ctx);
// The ALPN wire form of one protocol name: its length byte, then the name.
std::string alpnWire(const std::string& name);
// A server's ALPN choice: `arg` points to the std::string wire form of the one
// protocol it speaks; anything else ends the handshake.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg);
// A server's client-hello callback: a client that offers no ALPN at all is
// refused in the handshake itself, not served a protocol it did not name.
int requireAlpn(SSL* ssl, int* alert, void* arg);

// One process-wide client context without a certificate: each connection sets
// its own key and certificate on its SSL (an SSL_CTX is costly to make).
SSL_CTX* clientContext();
// A device's context, with its key and a self-signed certificate of it; null on failure.
SslCtx makeServerContext(EVP_PKEY* key, const std::string& commonName);

// The peer's fingerprint after the handshake; empty when there is no certificate.
std::string peerFingerprint(SSL* ssl);
// The fingerprint of a certificate's key, hashed from the DER the certificate
// already holds (cheaper than re-encoding the key, and the same bytes).
std::string certificateKeyFingerprint(X509* certificate);
// Whether the negotiated protocol is tandem/1.
bool alpnAgreed(SSL* ssl);

}  // namespace tandem::tls
