#include "p2p/punch.hpp"

#include "p2p/port_reuse.hpp"

namespace tandem::p2p {

namespace {
// Between tries of a dial that was refused at once.
constexpr std::chrono::milliseconds kRetryGap{50};
}  // namespace

std::shared_ptr<Punch> Punch::start(asio::any_io_executor executor, unsigned short localPort,
                                    std::vector<asio::ip::tcp::endpoint> targets, std::chrono::milliseconds bound,
                                    Connected connected, Ended ended,
                                    std::chrono::steady_clock::duration dialAfter) {
    std::shared_ptr<Punch> p(new Punch(executor, localPort, std::move(targets), std::move(connected), std::move(ended)));
    p->deadline_.expires_after(bound);
    p->deadline_.async_wait([p](const std::error_code& ec) {
        if (!ec) p->finish();
    });
    p->listen();
    p->dialTimer_.expires_after(dialAfter);
    p->dialTimer_.async_wait([p](const std::error_code& ec) {
        if (ec) return;
        for (std::size_t i = 0; i < p->dials_.size(); ++i) p->dial(i);
    });
    return p;
}

Punch::Punch(asio::any_io_executor executor, unsigned short localPort, std::vector<asio::ip::tcp::endpoint> targets,
             Connected connected, Ended ended)
    : executor_(executor),
      localPort_(localPort),
      deadline_(executor),
      dialTimer_(executor),
      acceptor_(executor),
      connected_(std::move(connected)),
      ended_(std::move(ended)) {
    for (const auto& t : targets)
        dials_.push_back(std::unique_ptr<Dial>(new Dial{t, asio::ip::tcp::socket(executor), asio::steady_timer(executor)}));
}

void Punch::dial(std::size_t i) {
    if (finished_) return;
    Dial& d = *dials_[i];
    if (openOnSharedPort(d.socket, anyAddressFor(d.target, localPort_))) {
        d.done = true;  // this family or port cannot be used here
        return;
    }
    auto self = shared_from_this();
    d.socket.async_connect(d.target, [self, i](const std::error_code& ec) {
        Dial& dd = *self->dials_[i];
        if (self->finished_ || dd.done) return;
        if (!ec) {
            dd.done = true;
            std::error_code ignored;
            dd.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            if (self->connected_) self->connected_(std::move(dd.socket));
            return;
        }
        if (ec == asio::error::operation_aborted) return;
        std::error_code ignored;
        dd.socket.close(ignored);
        dd.retry.expires_after(kRetryGap);
        dd.retry.async_wait([self, i](const std::error_code& rec) {
            if (!rec) self->dial(i);
        });
    });
}

void Punch::listen() {
    if (dials_.empty()) return;
    std::error_code ec = openOnSharedPort(acceptor_, anyAddressFor(dials_.front()->target, localPort_));
    if (!ec) acceptor_.listen(static_cast<int>(dials_.size()), ec);
    if (ec) {
        acceptor_.close(ec);  // the dials alone may still meet
        return;
    }
    acceptNext();
}

void Punch::acceptNext() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec || self->finished_) return;
        std::error_code rec;
        const auto remote = socket.remote_endpoint(rec);
        if (!rec && self->fromTarget(remote) && self->connected_) {
            socket.set_option(asio::ip::tcp::no_delay(true), rec);
            self->connected_(std::move(socket));
        } else {
            socket.close(rec);
        }
        self->acceptNext();
    });
}

bool Punch::fromTarget(const asio::ip::tcp::endpoint& remote) const {
    for (const auto& d : dials_)
        if (d->target.address() == remote.address()) return true;
    return false;
}

void Punch::cancel() {
    auto self = shared_from_this();
    asio::post(executor_, [self] { self->finish(); });
}

void Punch::finish() {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    dialTimer_.cancel();
    std::error_code closed;
    acceptor_.close(closed);
    for (auto& d : dials_) {
        std::error_code ignored;
        d->retry.cancel();
        if (!d->done) d->socket.close(ignored);
    }
    connected_ = nullptr;
    auto ended = std::move(ended_);
    ended_ = nullptr;
    if (ended) ended();
}

}  // namespace tandem::p2p
