#include "connection/channel_set.hpp"

#include <algorithm>

namespace tandem::connection {

namespace {
// How often a channel that drains is looked at: closing it a little late costs nothing.
constexpr std::chrono::milliseconds kDrainCheck{200};
}  // namespace

std::shared_ptr<ChannelSet> ChannelSet::create(asio::any_io_executor executor) {
    return std::shared_ptr<ChannelSet>(new ChannelSet(executor));
}

ChannelSet::ChannelSet(asio::any_io_executor executor) : executor_(executor), drainTimer_(executor) {}

ChannelSet::~ChannelSet() = default;

void ChannelSet::setCurrent(std::shared_ptr<session::Session> session) {
    if (ended_) {
        if (session) closeLater(std::move(session));
        return;
    }
    if (current_ && current_ != session) drain(std::move(current_));
    current_ = std::move(session);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    if (waiting.empty()) return;
    asio::post(executor_, [self = shared_from_this(), waiting = std::move(waiting)]() mutable {
        for (auto& w : waiting) {
            if (self->current_) w(self->current_.get());
            else if (self->ended_) w(nullptr);
            else self->waiting_.push_back(std::move(w));
        }
    });
}

// Closing ends the session, whose end callback reaches the connection: never
// from inside a call the connection made.
void ChannelSet::closeLater(std::shared_ptr<session::Session> session) {
    asio::post(executor_, [session = std::move(session)] { session->close(wire::Code::Closed); });
}

void ChannelSet::suspend() {
    if (current_) drain(std::move(current_));
    current_.reset();
}

void ChannelSet::drain(std::shared_ptr<session::Session> session) {
    if (!session || session->ended()) return;
    draining_.push_back(std::move(session));
    checkDraining();
}

void ChannelSet::checkDraining() {
    for (auto it = draining_.begin(); it != draining_.end();) {
        auto& s = *it;
        if (s->ended()) {
            it = draining_.erase(it);
        } else if (s->idle()) {
            closeLater(std::move(s));
            it = draining_.erase(it);
        } else {
            ++it;
        }
    }
    if (draining_.empty()) return;
    std::weak_ptr<ChannelSet> weak = shared_from_this();
    drainTimer_.expires_after(kDrainCheck);
    drainTimer_.async_wait([weak](const std::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) self->checkDraining();
    });
}

void ChannelSet::end() {
    if (ended_) return;
    ended_ = true;
    drainTimer_.cancel();
    auto current = std::move(current_);
    current_.reset();
    auto draining = std::move(draining_);
    draining_.clear();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    auto handlers = std::move(endHandlers_);
    endHandlers_.clear();
    if (current) closeLater(std::move(current));
    for (auto& s : draining) closeLater(std::move(s));
    for (auto& w : waiting) w(nullptr);
    for (auto& [id, h] : handlers) h();
}

void ChannelSet::queryService(const std::string& service, std::function<void(TandemClientError)> done) {
    auto run = [service, done = std::move(done)](session::Session* s) mutable {
        if (s) s->queryService(service, std::move(done));
        else done(TANDEM_CLIENT_EC_NOT_CONNECTED);
    };
    if (ended_) return asio::post(executor_, [run = std::move(run)]() mutable { run(nullptr); });
    if (current_) return run(current_.get());
    waiting_.push_back(std::move(run));
}

void ChannelSet::openStream(const std::string& service,
                            std::function<void(TandemClientError, std::shared_ptr<session::Stream>)> done) {
    auto run = [service, done = std::move(done)](session::Session* s) mutable {
        if (s) s->openStream(service, std::move(done));
        else done(TANDEM_CLIENT_EC_NOT_CONNECTED, nullptr);
    };
    if (ended_) return asio::post(executor_, [run = std::move(run)]() mutable { run(nullptr); });
    if (current_) return run(current_.get());
    waiting_.push_back(std::move(run));
}

std::uint64_t ChannelSet::addEndHandler(std::function<void()> onEnd) {
    const std::uint64_t id = nextEndHandler_++;
    if (ended_) {
        asio::post(executor_, std::move(onEnd));
        return id;
    }
    endHandlers_[id] = std::move(onEnd);
    return id;
}

void ChannelSet::removeEndHandler(std::uint64_t id) { endHandlers_.erase(id); }

}  // namespace tandem::connection
