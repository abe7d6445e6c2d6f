/*
 * Takes one outgoing relay connection through name lookup, TCP, TLS and the opening exchange, and
 * reports the outcome through a single callback. Handlers capture a shared pointer to the Dial,
 * which keeps it alive while an operation is pending. Success, failure, timeout and cancellation
 * all meet in finish(), and finished_ turns away whatever calls back later. The first message is
 * written while the hello is being read, so sent_ and greeted_ record which of the two is done.
 */
#include "relay_protocol/dial.hpp"

#include "p2p/port_reuse.hpp"

namespace tandem::relay {

// The socket is built from the member tls_, because the parameter has been moved from by then.
// This relies on tls_ being declared before socket_, and the context must not be null.
Dial::Dial(asio::io_context& io, HostPort relay, TlsContext tls, std::chrono::milliseconds bound, First first,
           Done done)
    : relay_(std::move(relay)), tls_(std::move(tls)), bound_(bound), first_(std::move(first)), done_(std::move(done)),
      resolver_(io), timer_(io), socket_(std::make_shared<TlsSocket>(io, *tls_)) {}

// The Dial must already be owned by a shared_ptr, or shared_from_this() throws. The timer is armed
// once and bounds all the steps together, not each one.
void Dial::start() {
    auto self = shared_from_this();
    timer_.expires_after(bound_);
    timer_.async_wait([self](std::error_code ec) {
        // Cancelling the timer also runs this handler, with an error set; only a real expiry
        // counts as a timeout.
        if (!ec) self->finish(DialFailure::TimedOut, "timed out");
    });
    // An address needs no resolver, whose work runs on a thread of its own.
    std::error_code literal;
    const auto address = asio::ip::make_address(relay_.host, literal);
    if (!literal) return connect({asio::ip::tcp::endpoint(address, relay_.port)});
    resolver_.async_resolve(relay_.host, std::to_string(relay_.port),
                            [self](std::error_code ec, asio::ip::tcp::resolver::results_type results) {
                                if (self->finished_) return;
                                if (ec) return self->finish(DialFailure::Unreachable, "cannot resolve: " + ec.message());
                                std::vector<asio::ip::tcp::endpoint> endpoints;
                                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                self->connect(std::move(endpoints));
                            });
}

void Dial::cancel() { finish(DialFailure::Cancelled, "cancelled"); }

void Dial::connect(std::vector<asio::ip::tcp::endpoint> endpoints) {
    // asio::async_connect closes and reopens the socket for each endpoint, which would lose an
    // earlier bind, so a shared port needs its own loop.
    if (sharePort_) return connectSharing(std::move(endpoints), 0);
    auto self = shared_from_this();
    asio::async_connect(socket_->lowest_layer(), endpoints, [self](std::error_code ec, const asio::ip::tcp::endpoint&) {
        if (self->finished_) return;
        if (ec) return self->finish(DialFailure::Unreachable, ec.message());
        self->onConnected();
    });
}

// One endpoint after the other, each socket bound before it connects.
void Dial::connectSharing(std::vector<asio::ip::tcp::endpoint> endpoints, std::size_t next) {
    // Only an empty list gets here, with next at 0: the handler below checks the index before it
    // recurses.
    if (next >= endpoints.size()) return finish(DialFailure::Unreachable, "no address to connect to");
    auto& socket = socket_->lowest_layer();
    // A copy, because the vector is moved into the handler below.
    const auto target = endpoints[next];
    // A failed bind ends the dial at once, whereas a failed connect moves on to the next endpoint.
    if (auto ec = p2p::openOnSharedPort(socket, p2p::anyAddressFor(target, 0)))
        return finish(DialFailure::Unreachable, "cannot bind: " + ec.message());
    auto self = shared_from_this();
    socket.async_connect(target, [self, endpoints = std::move(endpoints), next](std::error_code ec) mutable {
        if (self->finished_) return;
        if (!ec) return self->onConnected();
        // With two endpoints, a failure at index 0 tries index 1 (1 < 2); a failure there stops (2
        // < 2 is false) and reports that last error.
        if (next + 1 < endpoints.size()) return self->connectSharing(std::move(endpoints), next + 1);
        self->finish(DialFailure::Unreachable, ec.message());
    });
}

void Dial::onConnected() {
    auto self = shared_from_this();
    std::error_code ignored;
    socket_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_->async_handshake(asio::ssl::stream_base::client, [self](std::error_code hec) {
        if (self->finished_) return;
        if (hec) return self->finish(DialFailure::Unreachable, "TLS handshake failed: " + hec.message());
        if (!agreedOnRelayProtocol(*self->socket_))
            return self->finish(DialFailure::Unreachable, std::string("the relay did not agree on ") + kAlpn);
        // A proof is bound to the connection itself: no need to wait for the nonce.
        const std::string binding = connectBinding(*self->socket_);
        if (binding.empty()) return self->finish(DialFailure::BadRelay, "no exporter");
        // On false, sendFirst() has already called finish(), so no read may be started on the
        // closed socket.
        if (!self->sendFirst(binding)) return;
        readFrame(self->socket_, [self](std::error_code rec, Parsed hello) { self->onHello(rec, std::move(hello)); });
    });
}

void Dial::onHello(std::error_code ec, Parsed hello) {
    if (finished_) return;
    if (ec) return finish(DialFailure::Unreachable, "no hello: " + ec.message());
    // A malformed frame arrives with ec clear and no message, hence BadRelay here and Unreachable
    // for transport errors.
    if (!hello.message || hello.message->type != MessageType::Hello) return finish(DialFailure::BadRelay, "bad hello");
    readAnswer();
}

bool Dial::sendFirst(const std::string& binding) {
    auto first = first_(binding);
    first_ = nullptr;  // it may hold a secret
    if (!first) {
        finish(DialFailure::BadRelay, "nothing to say");
        return false;
    }
    writer_ = std::make_shared<FrameWriter>(socket_);
    auto self = shared_from_this();
    writer_->send(*first, [self](std::error_code wec) {
        if (wec) return self->finish(DialFailure::Unreachable, "cannot write: " + wec.message());
        self->sent_ = true;
        // With finishWhenSent_, whichever of the write and the hello completes second ends the
        // dial. If the hello comes first, readAnswer() finds sent_ false and returns, and this
        // line finishes.
        if (self->finishWhenSent_ && self->greeted_) self->finish(DialFailure::None, "");
    });
    return true;
}

void Dial::readAnswer() {
    greeted_ = true;
    if (finishWhenSent_) {
        if (sent_) finish(DialFailure::None, "");
        return;
    }
    auto self = shared_from_this();
    readFrame(socket_, [self](std::error_code aec, Parsed answer) {
        if (self->finished_) return;
        if (aec) return self->finish(DialFailure::Unreachable, "no answer: " + aec.message());
        if (!answer.message) return self->finish(DialFailure::BadRelay, "malformed answer: " + answer.error);
        // Any well-formed message counts as success, whatever its type, so the callback has to
        // look at the type itself.
        self->finish(DialFailure::None, "", std::move(*answer.message));
    });
}

void Dial::finish(DialFailure failure, std::string detail, Message answer) {
    if (finished_) return;
    // Set before anything else, so that a cancel() made from within the callback, or an aborted
    // operation, returns at the check above.
    finished_ = true;
    first_ = nullptr;
    timer_.cancel();
    resolver_.cancel();
    DialResult result;
    result.failure = failure;
    result.detail = std::move(detail);
    if (failure == DialFailure::None) {
        result.socket = socket_;
        result.answer = std::move(answer);
    } else {
        std::error_code ignored;
        // Closing aborts the handshake, read or write still pending. On success the socket is
        // handed over open instead.
        socket_->lowest_layer().close(ignored);
    }
    // Moved to a local so that the callback and its captures are released on return, even while
    // pending handlers still hold the Dial.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result));
}

}  // namespace tandem::relay
