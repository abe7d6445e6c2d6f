// TLS for connections to the relay (clients, devices and the relay itself):
// TLS 1.3 only, ALPN "tandem-relay/3", key exchange X25519 then P-256, a
// self-signed certificate from the party's own key. Nobody pins the relay:
// it is trusted with no secret, since the client-device TLS runs end to end
// inside a splice. The relay identifies devices by their certificate's key.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/byte_stream.hpp"
#include "relay_protocol/tls_stream.hpp"

namespace tandem::relay {

using TlsSocket = TlsStream;
using TlsContext = std::shared_ptr<asio::ssl::context>;

// The relay's side: presents `key`'s certificate and asks the peer for one
// (clients send none; devices must); its streams can shed. In OpenSSL's
// library context `library` (its default when null), which `key` must belong
// to. Throws std::runtime_error.
TlsContext makeRelayServerContext(EVP_PKEY* key, OSSL_LIB_CTX* library = nullptr);
// A client's or device's side; presents `key`'s certificate when not null.
// `library` as above. Throws std::runtime_error.
TlsContext makeRelayClientContext(EVP_PKEY* key, OSSL_LIB_CTX* library = nullptr);

// The fingerprint of the key in the peer's certificate, after its signature
// was checked; empty when the peer sent none or it does not verify.
std::string peerFingerprint(TlsSocket& socket);

// Whether the handshake agreed on "tandem-relay/3". A TLS client must ask:
// OpenSSL finishes a handshake in which the server picked no protocol.
bool agreedOnRelayProtocol(TlsSocket& socket);

// What a client's server-key proof is bound to: the TLS
// exporter "EXPORTER-tandem-relay-connect" (32 bytes, no context) of this
// connection, as 64 lowercase hex digits, the same at both ends and at no
// other connection. Empty when it cannot be had (after shedding, say).
std::string connectBinding(TlsSocket& socket);

// "tcp 127.0.0.1:5593" style, for logs.
std::string describePeer(const asio::ip::tcp::socket::lowest_layer_type& socket);

// A byte stream over a connection to the relay that now splices to the far
// end: after the relay's "ok" the connection carries the client-device TLS
// bytes as they are, outside the relay's TLS. Takes the TCP socket over;
// `socket` is of no further use.
std::unique_ptr<ByteStream> makeRelayByteStream(std::shared_ptr<TlsSocket> socket, std::string description,
                                                std::optional<PunchOrigin> origin = std::nullopt);

}  // namespace tandem::relay
