/*
 * Lets local TCP clients reach a service of the device: listens on a loopback port and joins each
 * accepted connection to a session stream of its own. Opening asks the host about the service,
 * binds the port and starts an accept loop; each connection then waits for its stream and goes
 * into a StreamPipe, which copies the bytes. Public calls post to the context, whose thread alone
 * changes the tunnel's state, so there is no lock. Every way of ending passes through teardown,
 * which raises a generation number; callbacks carry the number they started with and do nothing to
 * the tunnel once it differs.
 */
#include "tunnel/tcp_tunnel.hpp"

#include <chrono>

#include "core/socket_errors.hpp"

namespace tandem::tunnel {

namespace {
// After an accept error (e.g. out of descriptors), wait before the next try.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// Errors are ignored because the socket is given up either way. The reset tells the local client
// that its connection failed, where a plain close would look like an orderly end of data.
void abortSocket(asio::ip::tcp::socket& socket) {
    std::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}
}  // namespace

std::shared_ptr<TcpTunnel> TcpTunnel::create(std::shared_ptr<Context> context, PipeLimits limits,
                                             std::chrono::milliseconds openBound) {
    return std::shared_ptr<TcpTunnel>(new TcpTunnel(std::move(context), limits, openBound));
}

TcpTunnel::TcpTunnel(std::shared_ptr<Context> context, PipeLimits limits, std::chrono::milliseconds openBound)
    : context_(std::move(context)), limits_(limits), openBound_(openBound) {}

TcpTunnel::~TcpTunnel() {
    // Only reached without a teardown when the context stopped before its hook
    // could run for us. Nothing of ours is in flight then (it would hold us),
    // but pipes may be: end them on their thread.
    for (auto& entry : pipes_) context_->post([pipe = entry.second] { pipe->abort(); });
    if (stopHook_) context_->removeStopHook(stopHook_);
}

template <class F>
void TcpTunnel::onIo(F&& fn) {
    if (context_->stopped()) return;
    context_->post(std::forward<F>(fn));
}

void TcpTunnel::open(std::shared_ptr<session::StreamHost> host, std::string service,
                     std::uint16_t port, Completion done) {
    if (context_->stopped()) {
        done.complete(TANDEM_CLIENT_EC_STOPPED);
        return;
    }
    context_->post([self = shared_from_this(), host = std::move(host), service = std::move(service),
                    port, done = std::move(done)]() mutable {
        self->doOpen(std::move(host), std::move(service), port, std::move(done));
    });
}

void TcpTunnel::doOpen(std::shared_ptr<session::StreamHost> host, std::string service,
                       std::uint16_t port, Completion done) {
    // Checked again because the context may have stopped between the post in open() and this turn.
    if (context_->stopped()) {
        done.complete(TANDEM_CLIENT_EC_STOPPED);
        return;
    }
    if (state_ != State::Idle) {
        done.complete(TANDEM_CLIENT_EC_INVALID_STATE);
        return;
    }
    if (!host) {
        done.complete(TANDEM_CLIENT_EC_NOT_CONNECTED);
        return;
    }
    state_ = State::Opening;
    port_ = 0;
    service_ = std::move(service);
    host_ = host;
    opening_ = std::move(done);
    std::weak_ptr<TcpTunnel> weak = weak_from_this();
    stopHook_ = context_->addStopHook([weak] {
        if (auto self = weak.lock()) self->teardown();
    });
    // Marks this attempt. If it starts in generation 3 and a close() makes it 4, a late reply
    // still carries 3 and is dropped, even if another open is under way by then.
    const std::uint64_t generation = generation_;
    openTimer_.emplace(context_->io(), openBound_);
    openTimer_->async_wait([weak, generation](std::error_code ec) {
        auto self = weak.lock();
        // The state test covers an expiry that was already queued when onQueried cancelled the
        // timer: the tunnel is Open by then and must not be timed out.
        if (ec || !self || self->generation_ != generation || self->state_ != State::Opening) return;
        self->onQueried(generation, TANDEM_CLIENT_EC_TIMED_OUT);
    });
    host->queryService(service_, [weak, generation, port](TandemClientError code) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || self->state_ != State::Opening) return;
        // The port is bound only after the host confirms the service, so no local client can
        // connect to a tunnel that would fail to open.
        if (code == TANDEM_CLIENT_EC_OK) code = self->listen(port);
        self->onQueried(generation, code);
    });
}

void TcpTunnel::onQueried(std::uint64_t generation, TandemClientError code) {
    if (openTimer_) openTimer_->cancel();
    auto host = host_.lock();
    if (code == TANDEM_CLIENT_EC_OK && !host) code = TANDEM_CLIENT_EC_NOT_CONNECTED;
    // Taken out before teardown, which would otherwise complete it with ABORTED and hide the real
    // code.
    Completion done = std::move(opening_);
    opening_ = {};
    if (code != TANDEM_CLIENT_EC_OK) {
        teardown();
        done.complete(code);
        return;
    }
    std::weak_ptr<TcpTunnel> weak = weak_from_this();
    endHandler_ = host->addEndHandler([weak, generation] {
        auto self = weak.lock();
        if (self && self->generation_ == generation) self->teardown(true);
    });
    state_ = State::Open;
    accept();
    done.complete(TANDEM_CLIENT_EC_OK);
}

// Each step runs only if those before it succeeded, so ec keeps the first error. On failure no
// acceptor is left behind.
TandemClientError TcpTunnel::listen(std::uint16_t port) {
    // Loopback only: a tunnel must never expose the device's service to the network.
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.emplace(context_->io());
    std::error_code ec;
    acceptor_->open(endpoint.protocol(), ec);
    // Lets an explicit port be taken again while old connections linger in
    // TIME_WAIT; a live listener on it still makes bind or listen fail.
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    asio::ip::tcp::endpoint bound;
    if (!ec) bound = acceptor_->local_endpoint(ec);
    if (ec) {
        std::error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
        return fromSocketError(ec);
    }
    // Read back from the socket because port 0 lets the system choose: a request for 0 may end up
    // as, say, 50123.
    port_ = bound.port();
    return TANDEM_CLIENT_EC_OK;
}

void TcpTunnel::accept() {
    if (state_ != State::Open || !acceptor_) return;
    // The pending accept holds the tunnel alive; teardown closes the acceptor, which aborts the
    // accept and lets that reference go.
    acceptor_->async_accept([self = shared_from_this()](std::error_code ec, asio::ip::tcp::socket socket) {
        self->onAccepted(ec, std::move(socket));
    });
}

void TcpTunnel::onAccepted(std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || state_ != State::Open) return;
    if (ec) {
        retry_.emplace(context_->io(), kAcceptRetry);
        retry_->async_wait([self = shared_from_this()](std::error_code e) {
            if (!e) self->accept();
        });
        return;
    }
    auto host = host_.lock();
    // Accepted and then reset, so that the client fails at once instead of hanging in the listen
    // backlog.
    if (!host || streamCount() >= kMaxStreams) {
        abortSocket(socket);
        accept();
        return;
    }
    // Counted before the call, so the count is right even if the callback runs inside it.
    ++pendingOpens_;
    std::weak_ptr<TcpTunnel> weak = weak_from_this();
    // A socket can only be moved; sharing it keeps the callback copyable and lets either branch
    // below dispose of it.
    auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    const std::uint64_t generation = generation_;
    host->openStream(service_, [weak, generation, held](TandemClientError code,
                                                        std::shared_ptr<session::Stream> stream) {
        if (auto self = weak.lock()) {
            self->onStreamOpened(generation, std::move(*held), code, std::move(stream));
            return;
        }
        if (stream) stream->reset();
        abortSocket(*held);
    });
    // The next client is accepted without waiting for this one's stream.
    accept();
}

void TcpTunnel::onStreamOpened(std::uint64_t generation, asio::ip::tcp::socket socket,
                               TandemClientError code, std::shared_ptr<session::Stream> stream) {
    // Must come before the decrement: teardown has already zeroed pendingOpens_, and what it
    // counts now belongs to a later opening.
    if (generation != generation_) {
        if (stream) stream->reset();
        abortSocket(socket);
        return;
    }
    --pendingOpens_;
    if (code != TANDEM_CLIENT_EC_OK || !stream) {
        if (stream) stream->reset();
        abortSocket(socket);
        return;
    }
    const std::uint64_t id = nextPipe_++;
    std::weak_ptr<TcpTunnel> weak = weak_from_this();
    auto pipe = StreamPipe::create(
        context_->io().get_executor(), std::move(stream),
        [weak, generation, id] {
            auto self = weak.lock();
            if (self && self->generation_ == generation) self->pipes_.erase(id);
        },
        limits_);
    // The pipe posts its completion rather than calling it, so the erase cannot run before this
    // insertion.
    pipes_.emplace(id, pipe);
    pipe->attach(std::move(socket));
}

// Returns the tunnel to Idle from any state, and is harmless when already there. sessionEnded is
// set when the host's end handler is the caller, which then is not removed from within its own
// call.
void TcpTunnel::teardown(bool sessionEnded) {
    ++generation_;
    state_ = State::Idle;
    std::error_code ec;
    if (acceptor_) {
        acceptor_->close(ec);
        acceptor_.reset();
    }
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    if (openTimer_) {
        openTimer_->cancel();
        openTimer_.reset();
    }
    // The loop walks a local map, so nothing that an abort sets off can change it underway. The
    // pipes' posted completions find a newer generation and skip their erase.
    auto pipes = std::move(pipes_);
    pipes_.clear();
    for (auto& [_, pipe] : pipes) pipe->abort();
    pendingOpens_ = 0;
    if (auto host = host_.lock(); host && endHandler_ && !sessionEnded) host->removeEndHandler(endHandler_);
    endHandler_ = 0;
    host_.reset();
    if (stopHook_) context_->removeStopHook(stopHook_);
    stopHook_ = 0;
    // Last, so the caller hears of the abort when everything is already released. A close() during
    // an open thus completes the open with ABORTED first, then itself with OK.
    if (opening_) {
        Completion done = std::move(opening_);
        opening_ = {};
        done.complete(TANDEM_CLIENT_EC_ABORTED);
    }
}

void TcpTunnel::close(Completion done) {
    if (context_->stopped()) {
        done.complete(TANDEM_CLIENT_EC_STOPPED);
        return;
    }
    context_->post([self = shared_from_this(), done = std::move(done)] {
        self->teardown();
        self->port_ = 0;
        done.complete(TANDEM_CLIENT_EC_OK);
    });
}

void TcpTunnel::release() {
    onIo([self = shared_from_this()] { self->teardown(); });
}

}  // namespace tandem::tunnel
