#include "splice.hpp"

#include "relay_counters.hpp"

namespace tandem::relay_server {

using Clock = std::chrono::steady_clock;

Splice::Splice(std::shared_ptr<Peer> client, std::shared_ptr<Peer> device, std::chrono::milliseconds idleBound,
               std::function<void(Splice*, const Totals&)> ended)
    : client_(std::move(client)), device_(std::move(device)), idleBound_(idleBound), ended_(std::move(ended)),
      idleTimer_(client_->executor()), lastActivity_(Clock::now().time_since_epoch().count()) {
    relayCounters().splicesOpened.fetch_add(1, std::memory_order_relaxed);
    up_.from = client_.get();
    up_.to = device_.get();
    down_.from = device_.get();
    down_.to = client_.get();
}

void Splice::start() {
    auto self = shared_from_this();
    asio::dispatch(client_->executor(), [self] {
        self->pump(self->up_);
        self->watchIdle();
    });
    asio::dispatch(device_->executor(), [self] { self->pump(self->down_); });
}

void Splice::touched() { lastActivity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

// On d.from's thread.
void Splice::pump(Direction& d) {
    if (closed_) return;
    auto& from = d.from->socket->lowest_layer();
    from.async_read_some(asio::buffer(d.buffer), [self = shared_from_this(), &d](std::error_code ec, std::size_t n) {
        if (ec || self->closed_) return self->close();
        self->touched();
        asio::dispatch(d.to->executor(), [self, &d, n] { self->write(d, n); });
    });
}

// On d.to's thread.
void Splice::write(Direction& d, std::size_t n) {
    if (closed_) return;
    asio::async_write(d.to->socket->lowest_layer(), asio::buffer(d.buffer.data(), n),
                      [self = shared_from_this(), &d](std::error_code ec, std::size_t w) {
                          if (ec || self->closed_) return self->close();
                          d.total += w;
                          asio::dispatch(d.from->executor(), [self, &d] { self->pump(d); });
                      });
}

// On the client's thread.
void Splice::watchIdle() {
    const Clock::time_point last{Clock::duration(lastActivity_.load(std::memory_order_relaxed))};
    idleTimer_.expires_at(last + idleBound_);
    idleTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed_) return;
        const Clock::time_point seen{Clock::duration(self->lastActivity_.load(std::memory_order_relaxed))};
        if (Clock::now() >= seen + self->idleBound_) return self->close();
        self->watchIdle();
    });
}

void Splice::close() {
    if (closed_.exchange(true)) return;
    // Told first, so that whoever sees a connection end finds it in the log already.
    auto ended = std::move(ended_);
    ended_ = nullptr;
    RelayCounters& counters = relayCounters();
    counters.splicesEnded.fetch_add(1, std::memory_order_relaxed);
    counters.bytesToDevice.fetch_add(up_.total.load(), std::memory_order_relaxed);
    counters.bytesToClient.fetch_add(down_.total.load(), std::memory_order_relaxed);
    if (ended) ended(this, Totals{up_.total.load(), down_.total.load()});
    auto self = shared_from_this();
    asio::dispatch(client_->executor(), [self] { self->idleTimer_.cancel(); });
    client_->close();
    device_->close();
}

}  // namespace tandem::relay_server
