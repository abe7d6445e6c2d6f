// The channels of one connection, as its tunnels see them: one StreamHost
// that outlives any channel, so that the connection can move between
// channels (relayed to direct, and back) under them. Streams and queries go
// to the current channel; one that is no longer current keeps its streams
// until they end, then closes. While no channel is current (a new one is
// being made), opens wait for it. The set's end handlers run when the
// connection ends, not when a channel does.
// Every call runs on the context's I/O thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "session/session.hpp"
#include "session/stream.hpp"

namespace tandem::connection {

class ChannelSet final : public session::StreamHost, public std::enable_shared_from_this<ChannelSet> {
public:
    static std::shared_ptr<ChannelSet> create(asio::any_io_executor executor);
    ~ChannelSet() override;

    // `session` carries what opens from now on; the one before drains.
    void setCurrent(std::shared_ptr<session::Session> session);
    // Opens wait until the next setCurrent (or end).
    void suspend();
    const std::shared_ptr<session::Session>& current() const { return current_; }
    // Closes every channel (goaway), fails what waits, runs the end handlers.
    void end();
    bool ended() const { return ended_; }

    // StreamHost
    void queryService(const std::string& service, std::function<void(TandemClientError)> done) override;
    void openStream(const std::string& service,
                    std::function<void(TandemClientError, std::shared_ptr<session::Stream>)> done) override;
    std::uint64_t addEndHandler(std::function<void()> onEnd) override;
    void removeEndHandler(std::uint64_t id) override;

private:
    explicit ChannelSet(asio::any_io_executor executor);
    void drain(std::shared_ptr<session::Session> session);
    void checkDraining();
    void closeLater(std::shared_ptr<session::Session> session);

    asio::any_io_executor executor_;
    asio::steady_timer drainTimer_;
    std::shared_ptr<session::Session> current_;
    std::vector<std::shared_ptr<session::Session>> draining_;
    // What came while no channel was current: run against the next one.
    std::vector<std::function<void(session::Session*)>> waiting_;
    std::map<std::uint64_t, std::function<void()>> endHandlers_;
    std::uint64_t nextEndHandler_ = 1;
    bool ended_ = false;
};

}  // namespace tandem::connection
