#include "relay_protocol/relay_tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "core/keys.hpp"
#include "relay_protocol/control_message.hpp"
#include "tls/tls_config.hpp"

namespace tandem::relay {
namespace {

const std::string& relayAlpn() {
    static const std::string wire = tls::alpnWire(kAlpn);
    return wire;
}

// Certificates are self-signed and identified by their key, so chain
// validation has nothing to say; peerFingerprint checks the signature.
// Replacing the verification as a whole skips OpenSSL's chain building,
// which costs as much as the rest of the handshake's certificate handling.
int acceptAnyChain(X509_STORE_CTX*, void*) { return 1; }

void acceptAnyCertificate(SSL_CTX* ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, acceptAnyChain, nullptr);
}

TlsContext baseContext(bool server, EVP_PKEY* key, OSSL_LIB_CTX* library) {
    SSL_CTX* made = SSL_CTX_new_ex(library, nullptr, server ? TLS_server_method() : TLS_client_method());
    if (!made) throw std::runtime_error("cannot make a TLS context");
    auto ctx = std::make_shared<asio::ssl::context>(made);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    if (!tls::applyProtocolSettings(native)) throw std::runtime_error("cannot set up TLS 1.3 as tandem uses it");
    if (key) {
        auto cert = crypto::selfSignedCertificate(key, "tandem");
        if (!cert || SSL_CTX_use_certificate(native, cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(native, key) != 1 || SSL_CTX_check_private_key(native) != 1)
            throw std::runtime_error("cannot use the key for TLS");
    }
    return ctx;
}

// After "ok" a relay connection carries the client-device TLS as it is: the
// relay's own TLS ends with that frame, so this is plain TCP.
class RelayByteStream final : public ByteStream {
public:
    RelayByteStream(asio::ip::tcp::socket socket, std::string description, std::optional<PunchOrigin> origin)
        : socket_(std::move(socket)), description_(std::move(description)), origin_(std::move(origin)) {}
    ~RelayByteStream() override { close(); }

    asio::any_io_executor executor() override { return socket_.get_executor(); }

    void readSome(asio::mutable_buffer buffer, Handler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }

    void writeSome(asio::const_buffer buffer, Handler handler) override {
        socket_.async_write_some(buffer, std::move(handler));
    }

    void close() override {
        std::error_code ec;
        if (!socket_.is_open()) return;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    std::string describe() const override { return description_; }
    std::optional<PunchOrigin> punchOrigin() const override { return origin_; }

private:
    asio::ip::tcp::socket socket_;
    std::string description_;
    std::optional<PunchOrigin> origin_;
};

}  // namespace

TlsContext makeRelayServerContext(EVP_PKEY* key, OSSL_LIB_CTX* library) {
    if (!key) throw std::runtime_error("the relay needs a key");
    auto ctx = baseContext(true, key, library);
    acceptAnyCertificate(ctx->native_handle());
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), tls::selectAlpn, const_cast<std::string*>(&relayAlpn()));
    SSL_CTX_set_client_hello_cb(ctx->native_handle(), tls::requireAlpn, nullptr);
    // The relay's connections shed OpenSSL's state after the handshake.
    TlsStream::keepSecrets(*ctx);
    return ctx;
}

TlsContext makeRelayClientContext(EVP_PKEY* key, OSSL_LIB_CTX* library) {
    auto ctx = baseContext(false, key, library);
    acceptAnyCertificate(ctx->native_handle());
    const std::string& wire = relayAlpn();
    // Returns 0 on success, unlike most of OpenSSL.
    if (SSL_CTX_set_alpn_protos(ctx->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0)
        throw std::runtime_error("cannot set ALPN");
    return ctx;
}

std::string peerFingerprint(TlsSocket& socket) {
    X509* cert = SSL_get0_peer_certificate(socket.native_handle());
    if (!cert) return {};
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key || X509_verify(cert, key) != 1) return {};
    // From the DER the certificate holds: re-encoding the key costs an OpenSSL
    // encoder look-up, which was a fifth of the relay's time in an attach storm.
    return tls::certificateKeyFingerprint(cert);
}

bool agreedOnRelayProtocol(TlsSocket& socket) {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(socket.native_handle(), &name, &length);
    const std::string_view selected(reinterpret_cast<const char*>(name), name ? length : 0);
    return selected == kAlpn;
}

std::string connectBinding(TlsSocket& socket) {
    static constexpr char kLabel[] = "EXPORTER-tandem-relay-connect";
    unsigned char out[32];
    if (!socket.native_handle() ||
        SSL_export_keying_material(socket.native_handle(), out, sizeof out, kLabel, sizeof kLabel - 1, nullptr, 0, 0) !=
            1)
        return {};
    return crypto::lowerHex(out, sizeof out);
}

std::string describePeer(const asio::ip::tcp::socket::lowest_layer_type& socket) {
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return "tcp";
    return "tcp " + remote.address().to_string() + ":" + std::to_string(remote.port());
}

std::unique_ptr<ByteStream> makeRelayByteStream(std::shared_ptr<TlsSocket> socket, std::string description,
                                                std::optional<PunchOrigin> origin) {
    return std::make_unique<RelayByteStream>(std::move(socket->lowest_layer()), std::move(description),
                                             std::move(origin));
}

}  // namespace tandem::relay
