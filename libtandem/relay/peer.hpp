// A TLS connection to the relay once it has been greeted: what every role
// (attaching device, client, data connection) starts from.
#pragma once

#include <memory>
#include <string>

#include "relay_protocol/frame_io.hpp"
#include "relay_protocol/relay_tls.hpp"

namespace tandem::relay_server {

struct Peer {
    std::shared_ptr<relay::TlsSocket> socket;
    std::shared_ptr<relay::FrameWriter> writer;
    std::string description;  // "tcp ADDR:PORT"
    std::string fingerprint;  // of the certificate it presented; empty when none
    std::string nonce;        // of the relay's hello on this connection

    void close();
    // Sends the refusal, then closes.
    void refuse(relay::Refusal reason);
};

}  // namespace tandem::relay_server
