/*
 * Builds the OpenSSL contexts for both ends of a connection and reads the peer's identity and
 * protocol once the handshake is done. clientContext() and makeServerContext() both start from
 * baseContext(), which applies the protocol settings and installs the callbacks that OpenSSL runs
 * during the handshake; the server then adds its key and certificate. One static ALPN wire string
 * serves the client's offer, the server's choice and the check in alpnAgreed().
 */
#include "tls/tls_config.hpp"

#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/keys.hpp"
#include "tls/tls_channel.hpp"

namespace tandem::tls {

namespace {

// Returns a reference to a static because server contexts keep its address for as long as they
// live.
const std::string& tandemAlpn() {
    static const std::string wire = alpnWire(kAlpn);
    return wire;
}

// No CA: the chain is the peer's own certificate, which must be signed by its own key.
int verifySelfSigned(X509_STORE_CTX* store, void*) {
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!cert) return 0;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    // X509_verify() gives 0 for a bad signature and a negative value on an error, so only 1 counts
    // as success.
    if (!key || X509_verify(cert, key) != 1) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_SIGNATURE_FAILURE);
        return 0;
    }
    // The protocol names P-256 keys; RSA or other curves are refused.
    if (!crypto::isP256(key)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM);
        return 0;
    }
    return 1;
}

SslCtx baseContext(bool server) {
    SslCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return nullptr;
    SSL_CTX* c = ctx.get();
    if (!applyProtocolSettings(c)) return nullptr;
    // An idle connection gives its record buffers back; a busy one barely notices.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    TlsChannel::keepSecrets(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Replaces OpenSSL's own chain check, which would reject a self-signed certificate that no CA
    // vouches for.
    SSL_CTX_set_cert_verify_callback(c, verifySelfSigned, nullptr);
    const std::string& wire = tandemAlpn();
    if (server) {
        SSL_CTX_set_alpn_select_cb(c, selectAlpn, const_cast<std::string*>(&wire));
        SSL_CTX_set_client_hello_cb(c, requireAlpn, nullptr);
    } else if (SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                                       static_cast<unsigned int>(wire.size())) != 0) {
        return nullptr;
    }
    return ctx;
}

}  // namespace

bool applyProtocolSettings(SSL_CTX* c) {
    if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
        // Set explicitly: this machine's default prefers P-384, which is much slower.
        SSL_CTX_set1_groups_list(c, kGroups) != 1 ||
        // AES-128-GCM first: the fastest with AES-NI, and as strong as the use needs.
        SSL_CTX_set_ciphersuites(
            c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
        return false;
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    // In TLS 1.3 SSL_OP_NO_TICKET alone only switches to stateful tickets; a count of zero stops
    // the server from sending them.
    SSL_CTX_set_num_tickets(c, 0);
    return true;
}

// The length must fit one byte, so a name may have 1 to 255 bytes. "tandem/1" has 8, which gives
// the byte 8 and then the name, 9 bytes in all.
std::string alpnWire(const std::string& name) { return std::string(1, static_cast<char>(name.size())) + name; }

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
    const auto* wire = static_cast<const std::string*>(arg);
    unsigned char* selected = nullptr;
    // Without an overlap SSL_select_next_proto() still points `selected` at a fallback, so it is
    // used only after OPENSSL_NPN_NEGOTIATED.
    if (!wire || SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                                       static_cast<unsigned int>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// Needed beside selectAlpn(), which OpenSSL calls only when the client sent the ALPN extension.
int requireAlpn(SSL* ssl, int* alert, void*) {
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) != 1) {
        *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

SSL_CTX* clientContext() {
    static SslCtx ctx;
    static std::once_flag once;
    // If baseContext() returns null it is not tried again, and every later call returns null too.
    std::call_once(once, [] { ctx = baseContext(false); });
    return ctx.get();
}

SslCtx makeServerContext(EVP_PKEY* key, const std::string& commonName) {
    SslCtx ctx = baseContext(true);
    if (!ctx || !key) return nullptr;
    auto cert = crypto::selfSignedCertificate(key, commonName);
    if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
        return nullptr;
    return ctx;
}

std::string certificateKeyFingerprint(X509* certificate) {
    X509_PUBKEY* spki = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
    if (!spki) return {};
    // The first call only measures. The second writes and moves `p` forward, so the hash below
    // starts from der.data() instead.
    const int len = i2d_X509_PUBKEY(spki, nullptr);
    if (len <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509_PUBKEY(spki, &p) != len) return {};
    return crypto::derFingerprint(der.data(), der.size());
}

std::string peerFingerprint(SSL* ssl) { return certificateKeyFingerprint(SSL_get0_peer_certificate(ssl)); }

bool alpnAgreed(SSL* ssl) {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    const std::string& wire = tandemAlpn();
    // With no protocol selected `n` is 0 and `p` is null; the length test, 8 for "tandem/1", then
    // stops before memcmp().
    return n == wire.size() - 1 && std::memcmp(p, wire.data() + 1, n) == 0;
}

}  // namespace tandem::tls
