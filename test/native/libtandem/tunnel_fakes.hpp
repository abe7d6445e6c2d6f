// In-memory stand-ins for the session: a Stream whose send window the test
// sets, and a StreamHost with scripted answers. Both are driven on the I/O
// thread of whatever io_context the test runs.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session/stream.hpp"

namespace tandem::test {

class FakeStream : public session::Stream {
public:
    // What the pipe sent us.
    std::string written;
    std::size_t window = SIZE_MAX;  // bytes write() may still take
    std::size_t writeCalls = 0;
    bool halfClosed = false;
    bool resetCalled = false;
    // What the pipe gave back.
    std::size_t consumedTotal = 0;
    std::size_t delivered = 0;

    void setHandlers(Handlers h) override { handlers = std::move(h); }
    std::size_t write(asio::const_buffer data) override {
        ++writeCalls;
        std::size_t n = std::min(window, data.size());
        written.append(static_cast<const char*>(data.data()), n);
        if (window != SIZE_MAX) window -= n;
        return n;
    }
    void consumed(std::size_t n) override { consumedTotal += n; }
    void halfClose() override { halfClosed = true; }
    void reset() override { resetCalled = true; }

    // The peer's side.
    void deliver(const std::string& bytes) {
        delivered += bytes.size();
        if (handlers.data) handlers.data(asio::buffer(bytes));
    }
    void peerEnd() {
        if (handlers.end) handlers.end();
    }
    void peerReset() {
        if (handlers.reset) handlers.reset(TANDEM_CLIENT_EC_CONNECTION_CLOSED);
    }
    void grant(std::size_t n) {
        window += n;
        if (handlers.writable) handlers.writable();
    }

    Handlers handlers;
};

class FakeHost : public session::StreamHost {
public:
    explicit FakeHost(asio::io_context& io) : io_(io) {}

    std::set<std::string> services;          // what queryService accepts
    bool answerQueries = true;               // false: queries never answer
    TandemClientError streamRefusal = TANDEM_CLIENT_EC_OK;
    std::vector<std::shared_ptr<FakeStream>> streams;  // every stream opened, in order
    std::vector<std::string> openedFor;

    void queryService(const std::string& service, std::function<void(TandemClientError)> done) override {
        if (!answerQueries) {
            parked_.push_back(std::move(done));
            return;
        }
        TandemClientError code = services.count(service) ? TANDEM_CLIENT_EC_OK : TANDEM_CLIENT_EC_UNKNOWN_SERVICE;
        asio::post(io_, [done = std::move(done), code] { done(code); });
    }
    void openStream(const std::string& service,
                    std::function<void(TandemClientError, std::shared_ptr<session::Stream>)> done) override {
        openedFor.push_back(service);
        if (streamRefusal != TANDEM_CLIENT_EC_OK) {
            asio::post(io_, [done = std::move(done), code = streamRefusal] { done(code, nullptr); });
            return;
        }
        auto stream = std::make_shared<FakeStream>();
        streams.push_back(stream);
        asio::post(io_, [done = std::move(done), stream] { done(TANDEM_CLIENT_EC_OK, stream); });
    }
    std::uint64_t addEndHandler(std::function<void()> onEnd) override {
        endHandlers_[next_] = std::move(onEnd);
        return next_++;
    }
    void removeEndHandler(std::uint64_t id) override { endHandlers_.erase(id); }
    std::size_t endHandlerCount() const { return endHandlers_.size(); }

    // The session ends: every end handler runs once.
    void end() {
        auto handlers = std::move(endHandlers_);
        endHandlers_.clear();
        for (auto& [_, h] : handlers) h();
    }

private:
    asio::io_context& io_;
    std::map<std::uint64_t, std::function<void()>> endHandlers_;
    std::uint64_t next_ = 1;
    std::vector<std::function<void(TandemClientError)>> parked_;
};

}  // namespace tandem::test
