#include "handshake.hpp"

#include <algorithm>

#include "daemon_support/log_budget.hpp"
#include "log.hpp"
#include "p2p/candidates.hpp"
#include "relay_protocol/proof.hpp"

namespace tandem::relay_server {

namespace {
// Whoever connects decides how often these lines come.
daemon::LogBudget failureLines(64, std::chrono::milliseconds(100));
}  // namespace

Handshake::Handshake(asio::ip::tcp::socket socket, relay::TlsContext context, std::chrono::milliseconds firstBytes,
                     std::chrono::milliseconds bound, Identified identified, std::function<void()> ended)
    : peer_(std::make_shared<Peer>()), context_(std::move(context)), timer_(socket.get_executor()),
      firstBytes_(std::min(firstBytes, bound)), bound_(bound), identified_(std::move(identified)), ended_(std::move(ended)) {
    std::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    peer_->description = relay::describePeer(socket);
    const auto remote = socket.remote_endpoint(ec);
    peer_->address = remote.address().to_string();
    if (!ec) peer_->observed = p2p::formatObserved(remote);
    peer_->socket = std::make_shared<relay::TlsSocket>(std::move(socket), *context_);
    peer_->writer = std::make_shared<relay::FrameWriter>(peer_->socket);
}

void Handshake::start() {
    auto self = shared_from_this();
    const auto started = std::chrono::steady_clock::now();
    // A silent socket goes after the short bound; one that speaks has the whole.
    timer_.expires_after(firstBytes_);
    timer_.async_wait([self](std::error_code ec) {
        if (!ec) self->fail("");
    });
    peer_->socket->lowest_layer().async_wait(asio::socket_base::wait_read, [self, started](std::error_code ec) {
        if (self->done_) return;
        if (ec) return self->fail("");
        self->timer_.expires_at(started + self->bound_);
        self->timer_.async_wait([self](std::error_code tec) {
            if (!tec) self->fail("did not finish its handshake in time");
        });
        self->handshake();
    });
}

void Handshake::handshake() {
    auto self = shared_from_this();
    peer_->socket->async_handshake(asio::ssl::stream_base::server, [self](std::error_code ec) {
        if (self->done_) return;
        // Scanners and wrong protocols end here; not worth a line each.
        if (ec) return self->fail("");
        self->peer_->fingerprint = relay::peerFingerprint(*self->peer_->socket);
        self->peer_->binding = relay::connectBinding(*self->peer_->socket);
        // What stays of the TLS is a few keys: an idle attachment holds little more.
        self->peer_->socket->shed();
        self->peer_->nonce = relay::randomHex(relay::kNonceHexLength / 2);
        if (self->peer_->nonce.empty()) return self->fail("no random nonce");
        if (self->peer_->binding.empty()) return self->fail("no exporter to bind a proof to");
        self->peer_->writer->send(relay::helloMessage(self->peer_->nonce));
        relay::readFrame(self->peer_->socket, [self](std::error_code ec2, relay::Parsed first) {
            if (self->done_) return;
            if (ec2) return self->fail(ec2 == asio::error::eof ? "" : "broke its first message");
            if (!first.message) return self->fail("sent a malformed message: " + first.error);
            const auto type = first.message->type;
            if (type != relay::MessageType::Attach && type != relay::MessageType::Connect &&
                type != relay::MessageType::Accept && type != relay::MessageType::Standby)
                return self->fail(std::string("opened with an unexpected \"") + relay::typeName(type) + "\"");
            auto peer = self->peer_;
            auto identified = std::move(self->identified_);
            self->end();
            identified(std::move(peer), std::move(*first.message));
        });
    });
}

void Handshake::fail(const std::string& why) {
    if (done_) return;
    if (!why.empty()) {
        const std::string line = failureLines.pass(peer_->description + " " + why + "; closed");
        if (!line.empty()) logLine(line);
    }
    peer_->close();
    end();
}

void Handshake::end() {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (ended_) ended_();
    ended_ = nullptr;
}

}  // namespace tandem::relay_server
