// A TCP tunnel: a listener on 127.0.0.1 whose every accepted connection
// becomes one stream to a named service of the device. The C handle
// (TandemClientTcpTunnel) owns one of these.
//
// The public calls may come from any thread; the work runs on the context's
// I/O thread, where all state lives. Closing the tunnel, losing the session
// and stopping the context all end the listener and every stream.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/future.hpp"
#include "session/stream.hpp"
#include "tunnel/stream_pipe.hpp"

namespace tandem::tunnel {

class TcpTunnel : public std::enable_shared_from_this<TcpTunnel> {
public:
    // Streams (open or being opened) at once per tunnel; more local
    // connections are closed at once.
    static constexpr std::size_t kMaxStreams = 1024;
    // For the device's answer to the open, as long as a connect may take:
    // a device that never answers must not hold the caller for ever.
    static constexpr std::chrono::milliseconds kOpenBound{10000};

    static std::shared_ptr<TcpTunnel> create(std::shared_ptr<Context> context, PipeLimits limits = {},
                                             std::chrono::milliseconds openBound = kOpenBound);
    ~TcpTunnel();
    TcpTunnel(const TcpTunnel&) = delete;
    TcpTunnel& operator=(const TcpTunnel&) = delete;

    // Asks `host` for the service, then listens on 127.0.0.1:port (0:
    // ephemeral). Resolves `done` with OK, NOT_CONNECTED (no host),
    // INVALID_STATE (already open or opening), the host's refusal (e.g.
    // UNKNOWN_SERVICE), PORT_IN_USE, TIMED_OUT when the host did not answer
    // within the open bound, or ABORTED when closed meanwhile.
    void open(std::shared_ptr<session::StreamHost> host, std::string service, std::uint16_t port,
              Completion done);
    // Ends the listener and its streams; resolves OK.
    void close(Completion done);
    // The owner lets go: ends everything like close, without a future.
    void release();

    // The listening port; 0 before an open and after close. Once the session
    // ended or the context stopped, the port the listener had: the owner
    // reads it until it closes or frees the tunnel.
    std::uint16_t localPort() const { return port_.load(); }
    // Streams open or being opened (I/O thread only; for tests).
    std::size_t streamCount() const { return pipes_.size() + pendingOpens_; }

private:
    enum class State { Idle, Opening, Open };

    TcpTunnel(std::shared_ptr<Context> context, PipeLimits limits, std::chrono::milliseconds openBound);
    void doOpen(std::shared_ptr<session::StreamHost> host, std::string service, std::uint16_t port,
                Completion done);
    void onQueried(std::uint64_t generation, TandemClientError code);
    TandemClientError listen(std::uint16_t port);
    void accept();
    void onAccepted(std::error_code ec, asio::ip::tcp::socket socket);
    void onStreamOpened(std::uint64_t generation, asio::ip::tcp::socket socket, TandemClientError code,
                        std::shared_ptr<session::Stream> stream);
    // Back to Idle: listener closed, streams reset, hooks removed. From the
    // session's end handler, which must not be removed while it runs. The
    // port stays readable.
    void teardown(bool sessionEnded = false);
    // Runs fn on the I/O thread unless the context has stopped (its stop hook
    // then does the teardown, and nothing may hold us in a queue that never runs).
    template <class F>
    void onIo(F&& fn);

    std::shared_ptr<Context> context_;  // the I/O objects below live on its io_context
    PipeLimits limits_;
    const std::chrono::milliseconds openBound_;
    std::atomic<std::uint16_t> port_{0};

    // I/O thread only.
    State state_ = State::Idle;
    std::uint64_t generation_ = 0;  // bumps at every teardown, so late callbacks know they are stale
    std::string service_;
    std::weak_ptr<session::StreamHost> host_;
    std::uint64_t endHandler_ = 0;
    std::uint64_t stopHook_ = 0;
    Completion opening_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<asio::steady_timer> retry_;
    std::optional<asio::steady_timer> openTimer_;
    std::map<std::uint64_t, std::shared_ptr<StreamPipe>> pipes_;
    std::uint64_t nextPipe_ = 1;
    std::size_t pendingOpens_ = 0;
};

}  // namespace tandem::tunnel
