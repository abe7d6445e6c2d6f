#include "connection/channel_attempt.hpp"

#include <openssl/crypto.h>

#include "core/socket_errors.hpp"
#include "tls/token_proof.hpp"
#include "tunnel/plain_io_pool.hpp"

namespace tandem::connection {

namespace {

// Ids the client named must come back; a direct candidate names none.
bool namesWhatWasAsked(const wire::ClientHello& asked, const wire::HelloReply& reply) {
    return (asked.productId.empty() || asked.productId == reply.productId) &&
           (asked.deviceId.empty() || asked.deviceId == reply.deviceId);
}

}  // namespace

std::shared_ptr<ChannelAttempt> ChannelAttempt::create(asio::io_context& io,
                                                       std::shared_ptr<const Identity> identity,
                                                       wire::ClientHello hello, std::string token,
                                                       std::chrono::milliseconds bound, Done done) {
    return std::shared_ptr<ChannelAttempt>(new ChannelAttempt(io, std::move(identity), std::move(hello),
                                                              std::move(token), bound, std::move(done)));
}

ChannelAttempt::ChannelAttempt(asio::io_context& io, std::shared_ptr<const Identity> identity,
                               wire::ClientHello hello, std::string token, std::chrono::milliseconds bound,
                               Done done)
    : io_(io),
      identity_(std::move(identity)),
      hello_(std::move(hello)),
      token_(std::move(token)),
      bound_(bound),
      done_(std::move(done)),
      deadline_(io),
      resolver_(io),
      socket_(io) {}

ChannelAttempt::~ChannelAttempt() { OPENSSL_cleanse(token_.data(), token_.size()); }

void ChannelAttempt::armDeadline() {
    if (deadlineArmed_) return;
    deadlineArmed_ = true;
    auto self = shared_from_this();
    deadline_.expires_after(bound_);
    deadline_.async_wait([self](const std::error_code& ec) {
        if (!ec) self->finish(TANDEM_CLIENT_EC_TIMED_OUT, nullptr);
    });
}

void ChannelAttempt::connectTcp(const std::string& host, std::uint16_t port) {
    armDeadline();
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        connectTcp(asio::ip::tcp::endpoint(address, port));
        return;
    }
    auto self = shared_from_this();
    resolver_.async_resolve(host, std::to_string(port),
                            [self](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                                if (self->finished_) return;
                                if (ec || results.empty()) {
                                    self->finish(ec ? fromSocketError(ec) : TANDEM_CLIENT_EC_NAME_NOT_FOUND,
                                                 nullptr);
                                    return;
                                }
                                self->connectTcp(results.begin()->endpoint());
                            });
}

void ChannelAttempt::connectTcp(const asio::ip::tcp::endpoint& endpoint) {
    if (finished_) return;
    armDeadline();
    auto self = shared_from_this();
    socket_.async_connect(endpoint, [self](const std::error_code& ec) {
        if (self->finished_) return;
        if (ec) {
            self->finish(fromSocketError(ec), nullptr);
            return;
        }
        self->onStream(makeTcpByteStream(std::move(self->socket_), &tunnel::PlainIoPool::nextForConnection));
    });
}

void ChannelAttempt::connectSocket(asio::ip::tcp::socket socket) {
    if (finished_) return;
    armDeadline();
    onStream(makeTcpByteStream(std::move(socket), &tunnel::PlainIoPool::nextForConnection));
}

void ChannelAttempt::connectRelay(relay::RelayRequest request) {
    armDeadline();
    auto self = shared_from_this();
    relayCancel_ = relay::connectThroughRelay(
        io_, std::move(request), [self](TandemClientError code, std::unique_ptr<ByteStream> stream) {
            self->relayCancel_ = nullptr;
            if (self->finished_) {
                if (stream) stream->close();
                return;
            }
            if (code != TANDEM_CLIENT_EC_OK || !stream) {
                self->finish(code == TANDEM_CLIENT_EC_OK ? TANDEM_CLIENT_EC_UNKNOWN : code, nullptr);
                return;
            }
            self->onStream(std::move(stream));
        });
}

void ChannelAttempt::onStream(std::unique_ptr<ByteStream> stream) {
    tls_ = tls::TlsChannel::makeClient(std::move(stream), identity_->key.get(), identity_->certificate.get());
    if (!tls_) {
        finish(TANDEM_CLIENT_EC_INVALID_KEY, nullptr);
        return;
    }
    auto self = shared_from_this();
    tls_->handshake([self](TandemClientError code) {
        if (self->finished_) return;
        if (code != TANDEM_CLIENT_EC_OK) {
            self->finish(code, nullptr);
            return;
        }
        // Before the proof: a device that is not the one expected gets nothing to guess from.
        if (!self->requiredPeer_.empty() && self->tls_->peerFingerprint() != self->requiredPeer_) {
            self->finish(TANDEM_CLIENT_EC_DEVICE_MISMATCH, nullptr);
            return;
        }
        if (!self->token_.empty()) {
            // Only now is there a session to bind the proof to.
            self->hello_.proof =
                tls::tokenProof(*self->tls_, self->token_, self->hello_.productId, self->hello_.deviceId);
            OPENSSL_cleanse(self->token_.data(), self->token_.size());
            self->token_.clear();
            if (self->hello_.proof.empty()) {
                self->finish(TANDEM_CLIENT_EC_HANDSHAKE_FAILED, nullptr);
                return;
            }
        }
        self->session_ = session::Session::create(self->tls_, session::Session::Role::Client);
        self->session_->startClient(self->hello_, [self](TandemClientError code, const wire::HelloReply& reply) {
            if (self->finished_) return;
            // A device that accepts must be the one asked for: one that names
            // other ids is an impostor or a misconfigured one, never silently ours.
            if (code == TANDEM_CLIENT_EC_OK && !namesWhatWasAsked(self->hello_, reply))
                code = TANDEM_CLIENT_EC_DEVICE_MISMATCH;
            self->finish(code, code == TANDEM_CLIENT_EC_OK ? self->session_ : nullptr);
        });
    });
}

void ChannelAttempt::finish(TandemClientError code, std::shared_ptr<session::Session> session) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    resolver_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    if (relayCancel_) {
        auto cancel = std::move(relayCancel_);
        relayCancel_ = nullptr;
        cancel();
    }
    if (!session) {
        if (session_) session_->abort(TANDEM_CLIENT_EC_ABORTED);
        else if (tls_) tls_->close();
    }
    session_.reset();
    tls_.reset();
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(code, std::move(session));
}

void ChannelAttempt::cancel() {
    if (finished_) return;
    done_ = nullptr;
    finish(TANDEM_CLIENT_EC_ABORTED, nullptr);
}

}  // namespace tandem::connection
