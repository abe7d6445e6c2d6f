#include "splice.hpp"

namespace tandem::relay_server {

Splice::Splice(std::shared_ptr<Peer> client, std::shared_ptr<Peer> device, std::chrono::milliseconds idleBound,
               std::function<void(Splice*, const Totals&)> ended)
    : client_(std::move(client)), device_(std::move(device)), idleBound_(idleBound), ended_(std::move(ended)),
      idleTimer_(client_->socket->get_executor()), lastActivity_(std::chrono::steady_clock::now()) {
    up_.from = client_->socket.get();
    up_.to = device_->socket.get();
    up_.total = &totals_.toDevice;
    down_.from = device_->socket.get();
    down_.to = client_->socket.get();
    down_.total = &totals_.toClient;
}

void Splice::start() {
    pump(up_);
    pump(down_);
    watchIdle();
}

void Splice::pump(Direction& d) {
    auto self = shared_from_this();
    d.from->async_read_some(asio::buffer(d.buffer), [self, &d](std::error_code ec, std::size_t n) {
        if (ec || self->closed_) return self->close();
        self->lastActivity_ = std::chrono::steady_clock::now();
        asio::async_write(*d.to, asio::buffer(d.buffer.data(), n), [self, &d](std::error_code wec, std::size_t w) {
            if (wec || self->closed_) return self->close();
            *d.total += w;
            self->pump(d);
        });
    });
}

void Splice::watchIdle() {
    auto self = shared_from_this();
    idleTimer_.expires_at(lastActivity_ + idleBound_);
    idleTimer_.async_wait([self](std::error_code ec) {
        if (ec || self->closed_) return;
        if (std::chrono::steady_clock::now() >= self->lastActivity_ + self->idleBound_) return self->close();
        self->watchIdle();
    });
}

void Splice::close() {
    if (closed_) return;
    closed_ = true;
    idleTimer_.cancel();
    client_->close();
    device_->close();
    auto ended = std::move(ended_);
    ended_ = nullptr;
    if (ended) ended(this, totals_);
}

}  // namespace tandem::relay_server
