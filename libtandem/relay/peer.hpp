// A TLS connection to the relay once it has been greeted: what every role
// (attaching device, client, data connection) starts from. Its socket belongs
// to one I/O thread; send, close and refuse may be called from any thread and
// run there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "relay_protocol/frame_io.hpp"
#include "relay_protocol/relay_tls.hpp"

namespace tandem::relay_server {

struct Peer {
    std::shared_ptr<relay::TlsSocket> socket;
    std::shared_ptr<relay::FrameWriter> writer;
    std::string description;  // "tcp ADDR:PORT"
    std::string address;      // ADDR alone, for per-source bounds
    std::string observed;     // ADDR:PORT as this relay sees it, told in ok so that the peers can go direct
    std::string fingerprint;  // of the certificate it presented; empty when none
    std::string nonce;        // of the relay's hello on this connection
    std::string binding;      // what a server-key proof is bound to: the TLS exporter

    asio::any_io_executor executor() const { return socket->get_executor(); }
    void send(relay::Message message, std::function<void(std::error_code)> done = {});
    void close();
    // Sends the refusal, then closes.
    void refuse(relay::Refusal reason);
};

}  // namespace tandem::relay_server
