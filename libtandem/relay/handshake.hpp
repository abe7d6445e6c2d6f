// The first moments of a connection to the relay: the TLS handshake, the
// relay's hello with a fresh nonce, and the peer's first message, all within
// the handshake bound. Then the peer goes to the server for its role.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>

#include "peer.hpp"

namespace tandem::relay_server {

class Handshake : public std::enable_shared_from_this<Handshake> {
public:
    // `identified` gets the greeted peer and its first message; `ended` runs
    // once whatever the outcome (after `identified`, when that ran).
    using Identified = std::function<void(std::shared_ptr<Peer>, relay::Message)>;
    // `firstBytes` bounds the wait for the peer's first bytes, `bound` the whole.
    Handshake(asio::ip::tcp::socket socket, relay::TlsContext context, std::chrono::milliseconds firstBytes,
              std::chrono::milliseconds bound, Identified identified, std::function<void()> ended);
    void start();
    // Ends it at once, without a log line (dropped to make room). On its thread.
    void abandon() { fail(""); }
    asio::any_io_executor executor() { return timer_.get_executor(); }
    // How far it has come (grows with each step); from any thread.
    std::uint64_t progress() const { return peer_->socket->handshakeProgress(); }

private:
    void handshake();
    void fail(const std::string& why);
    void end();

    std::shared_ptr<Peer> peer_;
    relay::TlsContext context_;
    asio::steady_timer timer_;
    std::chrono::milliseconds firstBytes_;
    std::chrono::milliseconds bound_;
    Identified identified_;
    std::function<void()> ended_;
    bool done_ = false;
};

}  // namespace tandem::relay_server
