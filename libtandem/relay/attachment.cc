#include "attachment.hpp"

namespace tandem::relay_server {

namespace {
// A device may have this many control frames waiting to be written; past
// that it is not reading and is dropped.
constexpr std::size_t kMaxQueuedFrames = 256;
}  // namespace

Attachment::Attachment(std::shared_ptr<Peer> peer, relay::DeviceKey device, std::chrono::milliseconds pingInterval,
                       std::function<void(Attachment*, const std::string&)> closed)
    : peer_(std::move(peer)), device_(std::move(device)), pingInterval_(pingInterval), closed_(std::move(closed)),
      pingTimer_(peer_->socket->get_executor()), lastHeard_(std::chrono::steady_clock::now()) {}

void Attachment::start() {
    readNext();
    schedulePing();
}

void Attachment::requestSplice(std::string splice, std::string relay, std::string client) {
    asio::post(peer_->executor(), [self = shared_from_this(), splice = std::move(splice), relay = std::move(relay),
                                   client = std::move(client)] {
        if (self->ended_) return;
        if (self->peer_->writer->queued() >= kMaxQueuedFrames) return self->end("not reading its control connection");
        self->peer_->writer->send(relay::openMessage(splice, relay, client), [self](std::error_code ec) {
            if (ec) self->end("connection lost");
        });
    });
}

void Attachment::readNext() {
    auto self = shared_from_this();
    relay::readFrame(peer_->socket, [self](std::error_code ec, relay::Parsed parsed) {
        if (self->ended_) return;
        if (ec) return self->end(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                       ? "connection closed by the device"
                                       : "connection lost");
        if (!parsed.message) return self->end("malformed message: " + parsed.error);
        self->lastHeard_ = std::chrono::steady_clock::now();
        switch (parsed.message->type) {
            case relay::MessageType::Ping:
                if (self->peer_->writer->queued() >= kMaxQueuedFrames)
                    return self->end("not reading its control connection");
                self->peer_->writer->send(relay::pongMessage());
                break;
            case relay::MessageType::Pong: break;
            case relay::MessageType::Decline:
                if (self->declined_) self->declined_(self.get(), parsed.message->splice);
                break;
            default:
                return self->end(std::string("unexpected \"") + relay::typeName(parsed.message->type) +
                                   "\" on the control connection");
        }
        self->readNext();
    });
}

void Attachment::schedulePing() {
    auto self = shared_from_this();
    pingTimer_.expires_after(pingInterval_);
    pingTimer_.async_wait([self](std::error_code ec) {
        if (ec || self->ended_) return;
        if (std::chrono::steady_clock::now() - self->lastHeard_ > 3 * self->pingInterval_)
            return self->end("silent for three ping intervals");
        if (self->peer_->writer->queued() >= kMaxQueuedFrames) return self->end("not reading its control connection");
        self->peer_->writer->send(relay::pingMessage());
        self->schedulePing();
    });
}

void Attachment::close(std::string reason) {
    asio::post(peer_->executor(), [self = shared_from_this(), reason = std::move(reason)] { self->end(reason); });
}

void Attachment::end(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    pingTimer_.cancel();
    std::error_code ignored;
    peer_->socket->lowest_layer().close(ignored);
    auto closed = std::move(closed_);
    closed_ = nullptr;
    if (closed) closed(this, reason);
}

}  // namespace tandem::relay_server
