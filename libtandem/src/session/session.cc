/*
 * Runs one session of many streams over a TLS channel, with service queries, keepalive pings and
 * punch attempts beside them. startClient() or startDevice() starts the channel, whose plaintext
 * reaches handleFrame() through onPlaintext(); answers are encoded into out_ and mostly leave in
 * one posted flush. The state goes from Hello to Open to Ended, or straight from Hello to Ended.
 * Ending takes two steps: end() settles the pending callbacks, then finishGracefully() or
 * finishTransport() closes the channel. Callbacks may re-enter the session, so they are taken out
 * of their members before they run, and the state is checked again afterwards.
 */
#include "session/session.hpp"

#include <algorithm>

#include "session/session_stream.hpp"

namespace tandem::session {

using wire::Code;
using wire::FrameType;

// A session has to live in a shared_ptr, because starting it and posting work call
// shared_from_this(). For the same reason the constructor cannot start the transport itself.
std::shared_ptr<Session> Session::create(std::shared_ptr<tls::TlsChannel> tls, Role role,
                                         SessionConfig config) {
    return std::shared_ptr<Session>(new Session(std::move(tls), role, config));
}

Session::Session(std::shared_ptr<tls::TlsChannel> tls, Role role, SessionConfig config)
    : tls_(std::move(tls)),
      role_(role),
      config_(config),
      keepaliveTimer_(tls_->executor()),
      helloTimer_(tls_->executor()),
      closeTimer_(tls_->executor()),
      // Client streams are odd, device streams even, so both may open.
      nextStreamId_(role == Role::Client ? 1 : 2) {
    tls_->setOutputBound(config_.hardQueueLimit);
    tls_->setRecordCut(&wire::wholeFrames);
}

Session::~Session() {
    // An owner that just drops the session gets no callbacks; only the channel is closed.
    if (!transportClosed_) tls_->close();
}

void Session::startTransport() {
    // The idle time is measured from here until the first bytes arrive.
    lastReceived_ = std::chrono::steady_clock::now();
    // The owner keeps the session; the channel's handlers only reach it.
    std::weak_ptr<Session> weak = shared_from_this();
    tls::TlsChannel::Handlers h;
    h.data = [weak](const std::uint8_t* p, std::size_t n) {
        if (auto s = weak.lock()) s->onPlaintext(p, n);
    };
    h.closed = [weak](TandemClientError code) {
        if (auto s = weak.lock()) s->onTransportClosed(code);
    };
    h.written = [weak] {
        if (auto s = weak.lock()) s->onWritten();
    };
    tls_->start(std::move(h));
    helloTimer_.expires_after(config_.helloTimeout);
    helloTimer_.async_wait([weak](const std::error_code& ec) {
        auto s = weak.lock();
        // `ec` is set when the timer was cancelled. The state is checked as well, because the
        // expiry may already have been queued when the hello arrived.
        if (ec || !s || s->state_ != State::Hello) return;
        s->end(TANDEM_CLIENT_EC_TIMED_OUT, Code::Ok, "no hello in time");
        s->finishTransport();
    });
    armKeepalive();
}

void Session::startClient(const wire::ClientHello& hello,
                          std::function<void(TandemClientError, const wire::HelloReply&)> done) {
    clientDone_ = std::move(done);
    // clientDone_ is already stored, so end() hands it the error. This is posted so that the
    // callback does not run inside startClient().
    if (!wire::encodeHello(out_, hello)) {
        auto self = shared_from_this();
        asio::post(tls_->executor(), [self] {
            self->end(TANDEM_CLIENT_EC_INVALID_ARGUMENT, Code::Ok);
            self->finishTransport();
        });
        return;
    }
    // The hello goes out with the client's last handshake flight.
    flush();
    startTransport();
}

void Session::startDevice(DeviceHooks hooks,
                          std::function<void(TandemClientError, const wire::ClientHello&)> done) {
    hooks_ = std::move(hooks);
    deviceDone_ = std::move(done);
    // Nothing is sent yet: the device speaks first in handleHello(), once the client's hello has
    // come.
    startTransport();
}

// ---- input ----

void Session::onPlaintext(const std::uint8_t* p, std::size_t n) {
    // Any plaintext counts as a sign of life, which is why a Pong needs no handling of its own
    // below.
    lastReceived_ = std::chrono::steady_clock::now();
    if (state_ == State::Ended) return;
    if (const char* bad = frames_.feed(p, n, [this](const wire::Frame& f) { return handleFrame(f); }))
        failProtocol(bad);
}

// Returns false once the session has ended. Callbacks and hooks called from here may end it, so
// the last line reads the state instead of assuming success.
bool Session::handleFrame(const wire::Frame& f) {
    if (f.type == FrameType::Hello) return handleHello(f);
    if (f.type == FrameType::HelloReply) return handleHelloReply(f);
    if (state_ != State::Open) {
        failProtocol("frame before the hello");
        return false;
    }
    switch (f.type) {
        case FrameType::Ping:
            wire::encodePong(out_, f.opaque);
            scheduleFlush();
            break;
        case FrameType::Pong:
            break;
        case FrameType::GoAway:
            // Code::Ok means that no goaway is sent in return.
            end(TANDEM_CLIENT_EC_CONNECTION_CLOSED, Code::Ok,
                std::string("goaway from the peer: ") + wire::codeName(f.code));
            finishGracefully(false);
            return false;
        case FrameType::Open:
            handleOpen(f);
            break;
        case FrameType::Accept: {
            auto it = opening_.find(f.streamId);
            auto st = streams_.find(f.streamId);
            // Both entries must exist. The one in opening_ goes away with the first answer, so a
            // second accept for the same id is a protocol error.
            if (it == opening_.end() || st == streams_.end()) {
                failProtocol("accept without an open");
                return false;
            }
            auto done = std::move(it->second);
            opening_.erase(it);
            auto s = st->second;
            // Before the callback, so that the caller receives a stream that already has the
            // peer's window.
            s->onAccepted(f.window);
            done(TANDEM_CLIENT_EC_OK, s);
            break;
        }
        case FrameType::Refuse: {
            auto it = opening_.find(f.streamId);
            // Unlike an accept, a refusal that matches no open is ignored.
            if (it == opening_.end()) break;
            auto done = std::move(it->second);
            opening_.erase(it);
            auto st = streams_.find(f.streamId);
            if (st != streams_.end()) {
                st->second->onRefused();
                streams_.erase(st);
            }
            const TandemClientError code = wire::toClientError(f.code);
            // The stream pointer is null here, so a code that maps to OK is replaced; otherwise
            // the caller would take the refusal for a success.
            done(code == TANDEM_CLIENT_EC_OK ? TANDEM_CLIENT_EC_STREAM_REFUSED : code, nullptr);
            break;
        }
        case FrameType::Data: {
            auto st = streams_.find(f.streamId);
            if (st == streams_.end()) break;  // a stream we reset: its last bytes were in flight
            auto s = st->second;
            if (!s->takesData()) {
                failProtocol("data on a closed stream");
                return false;
            }
            if (!s->onData(f.payload, f.payloadSize)) {
                failProtocol("data beyond the stream's window", Code::FlowControl);
                return false;
            }
            break;
        }
        case FrameType::Window: {
            auto st = streams_.find(f.streamId);
            if (st == streams_.end()) break;
            auto s = st->second;
            // Tested before the update is applied, so the stream's window does not grow past its
            // limit.
            if (!s->windowFits(f.window)) {
                failProtocol("window update past the largest window", Code::FlowControl);
                return false;
            }
            s->onWindow(f.window);
            break;
        }
        case FrameType::HalfClose: {
            auto st = streams_.find(f.streamId);
            if (st == streams_.end()) break;
            auto s = st->second;
            if (s->remoteDone()) {
                failProtocol("second half close");
                return false;
            }
            // Both directions are finished, so the id leaves the map; `s` keeps the stream alive
            // for onEnd(). If our side is still open, the stream stays and can go on sending.
            if (s->localDone()) removeStream(f.streamId);
            s->onEnd();
            break;
        }
        case FrameType::Reset: {
            auto st = streams_.find(f.streamId);
            if (st == streams_.end()) break;
            auto s = st->second;
            streams_.erase(st);
            const TandemClientError code = wire::toClientError(f.code);
            auto it = opening_.find(f.streamId);
            if (it != opening_.end()) {
                auto done = std::move(it->second);
                opening_.erase(it);
                s->onRefused();
                done(code, nullptr);
            } else {
                // An accepted stream has no open callback left, so it hears of the reset itself,
                // and with a real error even if the peer's code maps to OK.
                s->onReset(code == TANDEM_CLIENT_EC_OK ? TANDEM_CLIENT_EC_CONNECTION_CLOSED : code);
            }
            break;
        }
        case FrameType::Query: {
            // For a query the stream id field carries the query's id, which the answer repeats. A
            // client offers nothing, so its answer is UnknownService.
            const bool offered = role_ == Role::Device && hooks_.offers && hooks_.offers(f.name);
            wire::encodeAnswer(out_, f.streamId, offered ? Code::Ok : Code::UnknownService);
            scheduleFlush();
            break;
        }
        case FrameType::Answer: {
            auto it = queries_.find(f.streamId);
            // Erased before its callback runs, so a repeated or unknown answer finds nothing and
            // is ignored.
            if (it == queries_.end()) break;
            auto done = std::move(it->second);
            queries_.erase(it);
            const TandemClientError code = wire::toClientError(f.code);
            done(code);
            break;
        }
        case FrameType::PunchOffer: return handlePunchOffer(f);
        case FrameType::PunchAnswer: return handlePunchAnswer(f);
        case FrameType::PunchGo: {
            auto attempt = wire::decodePunchGo(f.payload, f.payloadSize);
            if (!attempt) {
                failProtocol("malformed punch go");
                return false;
            }
            if (role_ == Role::Device && hooks_.punchGo) hooks_.punchGo(*attempt);
            break;
        }
        // Both were dispatched before the switch and do not get here.
        case FrameType::Hello:
        case FrameType::HelloReply:
            break;
    }
    return state_ != State::Ended;
}

bool Session::handleHello(const wire::Frame& f) {
    // Only a device takes a hello, and only one: the state leaves Hello when it is answered.
    if (role_ != Role::Device || state_ != State::Hello) {
        failProtocol("unexpected hello");
        return false;
    }
    auto hello = wire::decodeHello(f.payload, f.payloadSize);
    if (!hello) {
        failProtocol("malformed hello");
        return false;
    }
    wire::HelloReply reply;
    // The version is compared first, so the hook sees only hellos of the version spoken here.
    // Without a hook the client is refused with Internal.
    if (hello->version != wire::kVersion) reply.code = Code::UnsupportedVersion;
    else if (hooks_.hello) reply = hooks_.hello(*hello);
    else reply.code = Code::Internal;
    wire::encodeHelloReply(out_, reply);
    flush();
    // Taken out first, so that end() below cannot call it a second time.
    auto done = std::move(deviceDone_);
    deviceDone_ = nullptr;
    if (reply.code == Code::Ok) {
        state_ = State::Open;
        helloTimer_.cancel();
        if (done) done(TANDEM_CLIENT_EC_OK, *hello);
        // The callback may have closed the session, and then no further frame may be handled.
        return state_ == State::Open;
    }
    const TandemClientError code = wire::toClientError(static_cast<std::uint16_t>(reply.code));
    if (done) done(code, *hello);
    end(code, Code::Ok);
    // The client closes once it read the refusal; closing first could lose it.
    finishGracefully(true);
    return false;
}

bool Session::handleHelloReply(const wire::Frame& f) {
    if (role_ != Role::Client || state_ != State::Hello) {
        failProtocol("unexpected hello reply");
        return false;
    }
    auto reply = wire::decodeHelloReply(f.payload, f.payloadSize);
    if (!reply) {
        failProtocol("malformed hello reply");
        return false;
    }
    auto done = std::move(clientDone_);
    clientDone_ = nullptr;
    if (reply->code == Code::Ok) {
        state_ = State::Open;
        helloTimer_.cancel();
        if (done) done(TANDEM_CLIENT_EC_OK, *reply);
        return state_ == State::Open;
    }
    TandemClientError code = wire::toClientError(static_cast<std::uint16_t>(reply->code));
    // The reply was a refusal, so a code that maps to OK must not reach the caller as a success.
    if (code == TANDEM_CLIENT_EC_OK) code = TANDEM_CLIENT_EC_PROTOCOL_ERROR;
    if (done) done(code, *reply);
    end(code, Code::Ok);
    // No wait for the peer: the device, having refused, is itself waiting for this side to close.
    finishGracefully(false);
    return false;
}

bool Session::handlePunchOffer(const wire::Frame& f) {
    auto offer = wire::decodePunchOffer(f.payload, f.payloadSize);
    if (!offer) {
        failProtocol("malformed punch offer");
        return false;
    }
    if (role_ != Role::Device) return true;  // only a device answers offers
    wire::PunchAnswer answer;
    answer.attempt = offer->attempt;
    // The answer that goes out when there is no hook or the session has used up its offers. The
    // count covers the whole session and is not lowered when an attempt is over.
    answer.code = Code::StreamRefused;
    // A client may not make the device dial without end.
    if (hooks_.punchOffer && punchOffers_ < kMaxPunchOffers) {
        ++punchOffers_;
        answer = hooks_.punchOffer(*offer);
        // Set again because the hook's answer replaced the whole struct; the client must get back
        // the number it sent.
        answer.attempt = offer->attempt;
    }
    // If the hook's answer cannot be encoded, a bare Internal without candidates goes out instead,
    // so the client is not left waiting.
    if (!wire::encodePunchAnswer(out_, answer)) {
        answer.code = Code::Internal;
        answer.candidates.clear();
        wire::encodePunchAnswer(out_, answer);
    }
    scheduleFlush();
    return state_ != State::Ended;
}

bool Session::handlePunchAnswer(const wire::Frame& f) {
    auto answer = wire::decodePunchAnswer(f.payload, f.payloadSize);
    if (!answer) {
        failProtocol("malformed punch answer");
        return false;
    }
    if (role_ != Role::Client || !punchDone_) return true;  // not asked: ignored
    // Moved out first, so that the callback can make the next offer at once.
    auto done = std::move(punchDone_);
    punchDone_ = nullptr;
    done(TANDEM_CLIENT_EC_OK, *answer);
    return state_ != State::Ended;
}

void Session::punchOffer(const wire::PunchOffer& offer,
                         std::function<void(TandemClientError, const wire::PunchAnswer&)> done) {
    // One offer at a time: a set punchDone_ means that an answer is still due. Encoding is tested
    // last because it writes to out_, which must not happen for a call that fails. Errors are
    // posted, so the callback never runs inside this call.
    TandemClientError fail = TANDEM_CLIENT_EC_OK;
    if (state_ != State::Open) fail = TANDEM_CLIENT_EC_NOT_CONNECTED;
    else if (role_ != Role::Client || punchDone_) fail = TANDEM_CLIENT_EC_INVALID_STATE;
    else if (!wire::encodePunchOffer(out_, offer)) fail = TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    if (fail != TANDEM_CLIENT_EC_OK) {
        asio::post(tls_->executor(), [done = std::move(done), fail] { done(fail, wire::PunchAnswer{}); });
        return;
    }
    punchDone_ = std::move(done);
    scheduleFlush();
}

void Session::punchGo(std::uint8_t attempt) {
    if (state_ != State::Open || role_ != Role::Client) return;
    wire::encodePunchGo(out_, attempt);
    // At once: the dial that follows is timed from this frame's departure.
    flush();
}

void Session::setKeepalive(std::chrono::milliseconds interval, std::chrono::milliseconds idleTimeout) {
    config_.keepaliveInterval = interval;
    config_.idleTimeout = idleTimeout;
    // A running timer still waits for the old, longer tick.
    if (state_ == State::Open) {
        // Restarts the idle time too; otherwise a silence that was fine under the old timeout
        // could end the session at the next tick.
        lastReceived_ = std::chrono::steady_clock::now();
        armKeepalive();
    }
}

void Session::handleOpen(const wire::Frame& f) {
    if (role_ != Role::Device) {
        wire::encodeRefuse(out_, f.streamId, Code::StreamRefused);
        scheduleFlush();
        return;
    }
    // The client's ids are odd and strictly rising: after 5, 7 is accepted, while 3, 5 or 6 ends
    // the session. An id that is refused below is used up as well.
    if ((f.streamId & 1u) == 0 || f.streamId <= lastPeerStreamId_) {
        failProtocol("stream id out of order");
        return;
    }
    lastPeerStreamId_ = f.streamId;
    Code refuse = Code::Ok;
    std::uint32_t window = config_.streamWindow;
    std::unique_ptr<StreamBudget::Reservation> reservation;
    if (streams_.size() >= config_.maxStreams) refuse = Code::StreamRefused;
    else if (!hooks_.offers || !hooks_.offers(f.name)) refuse = Code::UnknownService;
    else if (!hooks_.accept) refuse = Code::StreamRefused;
    else if (hooks_.reserve) {
        // The window is what the peer may make us hold: it starts small and grows with the data.
        reservation = hooks_.reserve(window);
        // The reservation decides the window announced to the client, so what the peer may send
        // matches what was set aside.
        if (reservation) window = static_cast<std::uint32_t>(reservation->bytes());
        else refuse = Code::StreamRefused;
    }
    if (refuse != Code::Ok) {
        wire::encodeRefuse(out_, f.streamId, refuse);
        scheduleFlush();
        return;
    }
    auto s = std::make_shared<SessionStream>(weak_from_this(), f.streamId, window, config_.maxStreamWindow);
    // The client's window came with the open frame, so the stream can send from the start.
    s->onAccepted(f.window);
    s->holdReservation(std::move(reservation));
    streams_[f.streamId] = s;
    wire::encodeAccept(out_, f.streamId, window);
    scheduleFlush();
    // Called last: the stream is in the map and the accept is encoded, so whatever the hook sends
    // comes after the accept.
    hooks_.accept(f.name, s);
}

// ---- streams and queries ----

void Session::openStream(const std::string& service,
                         std::function<void(TandemClientError, std::shared_ptr<Stream>)> done) {
    TandemClientError fail = TANDEM_CLIENT_EC_OK;
    if (state_ != State::Open) fail = TANDEM_CLIENT_EC_NOT_CONNECTED;
    else if (!wire::validServiceName(service)) fail = TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    else if (streams_.size() >= config_.maxStreams || nextStreamId_ > wire::kMaxWindow)
        fail = TANDEM_CLIENT_EC_STREAM_REFUSED;
    if (fail != TANDEM_CLIENT_EC_OK) {
        asio::post(tls_->executor(), [done = std::move(done), fail] { done(fail, nullptr); });
        return;
    }
    const std::uint32_t id = nextStreamId_;
    nextStreamId_ += 2;
    // The stream gets the same window as the open frame announces. It is in both maps until the
    // peer answers: streams_ for its frames, opening_ for the callback.
    streams_[id] =
        std::make_shared<SessionStream>(weak_from_this(), id, config_.streamWindow, config_.maxStreamWindow);
    opening_[id] = std::move(done);
    wire::encodeOpen(out_, id, config_.streamWindow, service);
    scheduleFlush();
}

void Session::queryService(const std::string& service, std::function<void(TandemClientError)> done) {
    TandemClientError fail = TANDEM_CLIENT_EC_OK;
    if (state_ != State::Open) fail = TANDEM_CLIENT_EC_NOT_CONNECTED;
    else if (!wire::validServiceName(service)) fail = TANDEM_CLIENT_EC_UNKNOWN_SERVICE;
    else if (queries_.size() >= config_.maxStreams) fail = TANDEM_CLIENT_EC_STREAM_REFUSED;
    if (fail != TANDEM_CLIENT_EC_OK) {
        asio::post(tls_->executor(), [done = std::move(done), fail] { done(fail); });
        return;
    }
    std::uint32_t id = nextQueryId_++;
    // When the counter wraps round to 0 it moves on to 1.
    if (nextQueryId_ == 0) nextQueryId_ = 1;
    queries_[id] = std::move(done);
    wire::encodeQuery(out_, id, service);
    scheduleFlush();
}

std::uint64_t Session::addEndHandler(std::function<void()> onEnd) {
    const std::uint64_t id = nextEndHandler_++;
    // After the end the handler is still called, but posted; the returned id then matches no entry
    // and cannot take it back.
    if (state_ == State::Ended) {
        asio::post(tls_->executor(), std::move(onEnd));
        return id;
    }
    endHandlers_[id] = std::move(onEnd);
    return id;
}

void Session::removeEndHandler(std::uint64_t id) { endHandlers_.erase(id); }

void Session::removeStream(std::uint32_t id) { streams_.erase(id); }

std::size_t Session::dataRoom() const {
    const std::size_t q = queuedBytes();
    // Stops at 0, because the unsigned difference would wrap. With a limit of 1000, 300 queued
    // bytes leave 700 and 1200 leave 0.
    return q >= config_.maxQueuedData ? 0 : config_.maxQueuedData - q;
}

void Session::wantWritable(const std::shared_ptr<SessionStream>& s) { writableWaiters_.push_back(s); }

// ---- output ----

void Session::scheduleFlush() {
    // Frames encoded before the posted flush runs leave together in one write. The queue is
    // checked here because peer input alone, such as pings, can make it grow. The session may
    // therefore have ended when this returns.
    if (flushPosted_ || transportClosed_) return;
    if (queuedBytes() > config_.hardQueueLimit) {
        // The peer makes us answer but does not read.
        abort(TANDEM_CLIENT_EC_PROTOCOL_ERROR, "the peer makes us answer but does not read");
        return;
    }
    flushPosted_ = true;
    auto self = shared_from_this();
    asio::post(tls_->executor(), [self] {
        self->flushPosted_ = false;
        self->flush();
    });
}

void Session::flush() {
    if (out_.empty()) return;
    if (transportClosed_) {
        out_.clear();
        return;
    }
    // The channel takes the buffer itself, so out_ must get another one before the next frame is
    // encoded.
    tls_->write(std::move(out_));
    out_ = tls_->takeBuffer();
}

void Session::sendLent(const std::uint8_t (&header)[wire::kHeaderSize], const std::uint8_t* payload,
                       std::size_t size, std::shared_ptr<const void> keep) {
    if (transportClosed_) return;
    // Frames already encoded must go first, or the payload would overtake them.
    flush();
    tls_->writeLent(header, wire::kHeaderSize, payload, size, std::move(keep));
}

void Session::onWritten() {
    // The last queued bytes are out and nobody waits for the peer, so the channel can close.
    if (finishWhenFlushed_ && tls_->queued() == 0) {
        finishTransport();
        return;
    }
    // Writers wake only when half of the queue limit is free, not for every few bytes: with a
    // limit of 1000, at 500 queued or less.
    if (state_ != State::Open || writableWaiters_.empty() || dataRoom() < config_.maxQueuedData / 2) return;
    // Moved out first, because a stream that fills the queue again registers itself anew while
    // this loop runs.
    auto waiters = std::move(writableWaiters_);
    writableWaiters_.clear();
    for (auto& w : waiters) {
        auto s = w.lock();
        // A stream may be gone by now, since waiting does not keep it alive, and an earlier
        // onWritable() may have ended the session.
        if (!s || state_ != State::Open) continue;
        if (s->canSend()) s->onWritable();
        // Streams with a closed window wait for their window update instead.
    }
}

// ---- keepalive ----

void Session::armKeepalive() {
    // With a ping interval of 20 s and an idle timeout of 60 s the tick is 10 s, so either limit
    // is noticed at most about one tick late. The lower bound keeps tiny or zero settings from
    // spinning the executor.
    auto tick = std::min(config_.keepaliveInterval, config_.idleTimeout) / 2;
    if (tick < std::chrono::milliseconds(10)) tick = std::chrono::milliseconds(10);
    std::weak_ptr<Session> weak = shared_from_this();
    keepaliveTimer_.expires_after(tick);
    keepaliveTimer_.async_wait([weak](const std::error_code& ec) {
        // Setting a new expiry cancels the pending wait, which ends here, so only one chain of
        // ticks runs.
        if (ec) return;
        if (auto s = weak.lock()) s->onKeepalive();
    });
}

void Session::onKeepalive() {
    if (state_ == State::Ended) return;
    const auto idle = std::chrono::steady_clock::now() - lastReceived_;
    // Both tests need an open session; before that helloTimer_ limits the wait and the tick merely
    // re-arms. The timeout comes first, as a ping would be pointless then.
    if (state_ == State::Open && idle >= config_.idleTimeout) {
        abort(TANDEM_CLIENT_EC_TIMED_OUT, "the peer went silent");
        return;
    }
    if (state_ == State::Open && idle >= config_.keepaliveInterval) {
        wire::encodePing(out_, ++pingCounter_);
        scheduleFlush();
    }
    armKeepalive();
}

// ---- ending ----

void Session::end(TandemClientError why, Code goaway, std::string detail) {
    // Only the first call counts, and its reason is the one that is kept. Callbacks below that end
    // the session again return here at once.
    if (state_ == State::Ended) return;
    const bool wasOpen = state_ == State::Open;
    state_ = State::Ended;
    endReason_ = why;
    endDetail_ = std::move(detail);
    helloTimer_.cancel();
    keepaliveTimer_.cancel();
    // A goaway makes sense only to a peer that has finished the hello. It is flushed before any
    // callback runs.
    if (wasOpen && goaway != Code::Ok) wire::encodeGoAway(out_, goaway);
    flush();

    // Everything is moved into locals before the first callback, because callbacks may call into
    // the session and would otherwise change the maps being walked.
    auto streams = std::move(streams_);
    auto opening = std::move(opening_);
    auto queries = std::move(queries_);
    auto handlers = std::move(endHandlers_);
    streams_.clear();
    opening_.clear();
    queries_.clear();
    endHandlers_.clear();
    writableWaiters_.clear();
    auto clientDone = std::move(clientDone_);
    auto deviceDone = std::move(deviceDone_);
    clientDone_ = nullptr;
    deviceDone_ = nullptr;
    auto endCallback = std::move(endCallback_);
    endCallback_ = nullptr;
    auto punchDone = std::move(punchDone_);
    punchDone_ = nullptr;

    for (auto& [id, done] : opening) {
        // A stream still being opened is in both maps; its owner hears of the end through `done`,
        // not through onReset() as well.
        streams.erase(id);
        done(why, nullptr);
    }
    for (auto& [id, s] : streams) s->onReset(why);
    for (auto& [id, done] : queries) done(why);
    if (clientDone) clientDone(why, wire::HelloReply{});
    if (punchDone) punchDone(why, wire::PunchAnswer{});
    if (deviceDone) deviceDone(why, wire::ClientHello{});
    for (auto& [id, h] : handlers) h();
    // If the session never opened, the hello callback above has already carried the reason.
    if (wasOpen && endCallback) endCallback(why);
}

void Session::failProtocol(const char* reason, Code goaway) {
    end(TANDEM_CLIENT_EC_PROTOCOL_ERROR, goaway, reason ? reason : "");
    // Waits for the peer to close, so that the goaway has a chance to be read.
    finishGracefully(true);
}

void Session::whenClosed(std::function<void()> done) {
    if (!done) return;
    if (transportClosed_) asio::post(tls_->executor(), std::move(done));
    else closeWaiters_.push_back(std::move(done));
}

void Session::close(Code code, std::function<void()> done) {
    // Registered before anything ends, so no close can slip past it. A second close() only adds
    // its waiter: end() and finishGracefully() both return early.
    whenClosed(std::move(done));
    if (transportClosed_) return;
    // Ok would suppress the goaway in end(), so it is sent as Closed.
    end(TANDEM_CLIENT_EC_CONNECTION_CLOSED, code == Code::Ok ? Code::Closed : code);
    finishGracefully(true);
}

// For a peer that cannot be waited for: no goaway, and the channel closes without waiting for
// queued output.
void Session::abort(TandemClientError why, std::string detail) {
    end(why, Code::Ok, std::move(detail));
    finishTransport();
}

void Session::onTransportClosed(TandemClientError code) {
    peerClosed_ = true;
    end(code == TANDEM_CLIENT_EC_OK ? TANDEM_CLIENT_EC_CONNECTION_CLOSED : code, Code::Ok,
        code == TANDEM_CLIENT_EC_OK ? "the peer closed" : tls_->failure());
    // A shutdown already under way was waiting for just this, so it can finish now. Otherwise
    // output that is still queued gets its chance first.
    if (finishing_) {
        finishTransport();
        return;
    }
    finishGracefully(false);
}

void Session::finishGracefully(bool waitForPeer) {
    if (finishing_ || transportClosed_) return;
    finishing_ = true;
    flush();
    tls_->shutdown();
    if (peerClosed_) waitForPeer = false;
    // Held strongly, so the session outlives its owner until the close is done. The timer bounds
    // that: it fires after closeBound if neither the peer's close nor an emptied queue finishes
    // first.
    auto self = shared_from_this();
    closeTimer_.expires_after(config_.closeBound);
    closeTimer_.async_wait([self](const std::error_code& ec) {
        if (!ec) self->finishTransport();
    });
    if (!waitForPeer) {
        finishWhenFlushed_ = true;
        // With nothing queued no onWritten() would follow, so the finish is posted from here.
        if (tls_->queued() == 0) asio::post(tls_->executor(), [self] { self->finishTransport(); });
    }
}

void Session::finishTransport() {
    if (transportClosed_) return;
    // Set before anything else, so that a nested call returns at once and later flushes send
    // nothing. This does not settle stream or query callbacks, so end() must have run before.
    transportClosed_ = true;
    out_.clear();
    helloTimer_.cancel();
    keepaliveTimer_.cancel();
    closeTimer_.cancel();
    tls_->close();
    // Taken out before they run, since a waiter may call whenClosed() again; that call is then
    // posted.
    auto waiters = std::move(closeWaiters_);
    closeWaiters_.clear();
    for (auto& w : waiters) w();
}

}  // namespace tandem::session
