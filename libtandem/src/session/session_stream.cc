/*
 * Moves bytes between a stream's consumer and its session's output under credit limits in both
 * directions. Outgoing data goes through send(), which takes no more than the peer's window and
 * the session's room allow; after a short write, onWindow() or the session leads to onWritable().
 * Incoming data goes straight to the handlers or waits in early_ for a posted deliverEarly(),
 * which keeps it in order. consumed() turns what the consumer has passed on into new credit for
 * the peer.
 */
#include "session/session_stream.hpp"

#include <algorithm>

#include "session/session.hpp"

namespace tandem::session {

namespace {
constexpr std::size_t kOutputBatch = 256 * 1024;
// Frames are lent only from a write of at least three of them: a lent frame
// holds the caller's whole buffer until it is sealed, and this keeps what
// queued frames hold near what they carry.
constexpr std::size_t kMinLent = 3 * wire::kRecordPayload;
}  // namespace

// A maximum below the starting window, such as the default 0, is raised to it, which leaves the
// window at a fixed size.
SessionStream::SessionStream(std::weak_ptr<Session> session, std::uint32_t id, std::uint32_t recvWindow,
                             std::uint32_t maxWindow)
    : session_(std::move(session)),
      id_(id),
      recvWindow_(recvWindow),
      maxWindow_(std::max(recvWindow, maxWindow)),
      recvCredit_(recvWindow) {}

void SessionStream::setHandlers(Handlers handlers) {
    handlers_ = std::move(handlers);
    handlersSet_ = true;
    if ((early_.empty() && !earlyEnd_ && !earlyReset_) || flushPosted_) return;
    auto s = session_.lock();
    if (!s) return;
    flushPosted_ = true;
    auto self = shared_from_this();
    // Posted rather than called, so that no handler runs before setHandlers() has returned; self
    // keeps the stream alive until then.
    asio::post(s->executor(), [self] { self->deliverEarly(); });
}

// Sets the window instead of adding to it, so an increment applied earlier would be lost. Until
// this call send() takes nothing.
void SessionStream::onAccepted(std::uint32_t window) {
    accepted_ = true;
    sendWindow_ = window;
}

bool SessionStream::windowFits(std::uint32_t increment) const {
    return sendWindow_ + std::int64_t(increment) <= std::int64_t(wire::kMaxWindow);
}

void SessionStream::deliverEarly() {
    flushPosted_ = false;
    if (earlyReset_) {
        const TandemClientError code = *earlyReset_;
        earlyReset_.reset();
        early_.clear();
        auto reset = std::move(handlers_.reset);
        handlers_ = Handlers{};
        if (reset) reset(code);
        return;
    }
    if (!early_.empty()) {
        std::vector<std::uint8_t> bytes;
        bytes.swap(early_);
        if (handlers_.data) handlers_.data(asio::buffer(bytes));
    }
    // The data handler may have called setHandlers() again, which posts another delivery because
    // the end is still pending; the end is then left to that one.
    if (earlyEnd_ && !flushPosted_) {
        earlyEnd_ = false;
        if (handlers_.end) handlers_.end();
    }
}

std::size_t SessionStream::write(asio::const_buffer data) { return send(data, nullptr); }

std::size_t SessionStream::writeLent(asio::const_buffer data, const std::shared_ptr<const void>& keep) {
    return send(data, &keep);
}

std::size_t SessionStream::send(asio::const_buffer data, const std::shared_ptr<const void>* keep) {
    if (gone_ || localDone_ || !accepted_ || data.size() == 0) return 0;
    auto s = session_.lock();
    if (!s || !s->established()) return 0;
    const std::size_t window = sendWindow_ > 0 ? static_cast<std::size_t>(sendWindow_) : 0;
    const std::size_t n = std::min({data.size(), window, s->dataRoom()});
    if (n < data.size()) {
        wantWritable_ = true;
        // A closed window reopens with a window update; a full queue as it drains.
        if (window > 0) s->wantWritable(shared_from_this());
    }
    if (n == 0) return 0;
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t off = 0;
    // Full frames are sealed from the caller's buffer; only a short tail
    // (which shares its record with other frames) is copied.
    if (keep && data.size() >= kMinLent) {
        for (; n - off >= wire::kRecordPayload; off += wire::kRecordPayload) {
            std::uint8_t header[wire::kHeaderSize];
            wire::encodeDataHeader(header, id_, wire::kRecordPayload);
            s->sendLent(header, p + off, wire::kRecordPayload, *keep);
        }
    }
    if (off < n) {
        auto& out = s->out();
        const std::size_t rest = n - off;
        // Allows one header for each full frame and one for a tail, so the estimate is never too
        // small.
        const std::size_t need = out.size() + rest + (rest / wire::kRecordPayload + 1) * wire::kHeaderSize;
        // Room for a batch at once: growing by doubling from a small buffer would
        // copy most of the batch again on the way.
        if (out.capacity() < need) out.reserve(std::max({need, 2 * out.capacity(), kOutputBatch}));
        for (; off < n;) {
            const std::size_t chunk = std::min(wire::kRecordPayload, n - off);
            wire::encodeData(out, id_, p + off, chunk);
            off += chunk;
        }
    }
    sendWindow_ -= static_cast<std::int64_t>(n);
    s->scheduleFlush();
    return n;
}

// Until the peer half closes, recvCredit_ + unconsumed_ + pendingGrant_ equals recvWindow_. Change
// these together, or the peer is granted more or less than the window.
void SessionStream::consumed(std::size_t n) {
    if (gone_) return;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, unconsumed_));
    unconsumed_ -= n;
    if (remoteDone_) return;  // nothing more will come
    pendingGrant_ += n;
    // Small amounts gather here instead of each costing a window frame: a window of 65536 is
    // topped up from 16384 consumed bytes on.
    if (pendingGrant_ < std::max<std::uint32_t>(1, recvWindow_ / 4)) return;
    auto s = session_.lock();
    if (!s || !s->established()) return;
    // Data that drains earns a larger window, as far as the budget allows.
    std::uint32_t extra = 0;
    if (recvWindow_ < maxWindow_) {
        // The window at most doubles: at 65536 with a maximum of 262144 and 16384 pending, want is
        // 65536 and the grant 81920. If the reservation cannot grow by all of it, only the pending
        // bytes are granted.
        const std::uint32_t want = std::min(recvWindow_, maxWindow_ - recvWindow_);
        if (!reservation_ || reservation_->grow(want)) extra = want;
    }
    recvWindow_ += extra;
    const std::uint64_t grant = pendingGrant_ + extra;
    wire::encodeWindow(s->out(), id_, static_cast<std::uint32_t>(grant));
    recvCredit_ += static_cast<std::int64_t>(grant);
    pendingGrant_ = 0;
    s->scheduleFlush();
}

void SessionStream::halfClose() {
    if (gone_ || localDone_) return;
    localDone_ = true;
    auto s = session_.lock();
    if (!s || !s->established()) return;
    wire::encodeHalfClose(s->out(), id_);
    s->scheduleFlush();
    if (remoteDone_) s->removeStream(id_);
}

// The consumer's own reset handler is not called for a reset it asked for itself.
void SessionStream::reset() {
    if (gone_) return;
    gone_ = true;
    early_.clear();
    auto s = session_.lock();
    if (s && s->established()) {
        wire::encodeReset(s->out(), id_, wire::Code::Closed);
        s->scheduleFlush();
        s->removeStream(id_);
    }
    // The consumer's handlers often hold the stream; let them go.
    handlers_ = Handlers{};
}

bool SessionStream::onData(const std::uint8_t* data, std::size_t n) {
    // Checked before anything changes. Bytes that wait in early_ use up credit too, so the granted
    // window also bounds that buffer.
    if (static_cast<std::int64_t>(n) > recvCredit_) return false;
    recvCredit_ -= static_cast<std::int64_t>(n);
    unconsumed_ += n;
    // New bytes queue behind waiting ones; handing them over directly would let them overtake.
    if (!handlersSet_ || flushPosted_ || !early_.empty()) {
        early_.insert(early_.end(), data, data + n);
        return true;
    }
    if (handlers_.data) handlers_.data(asio::const_buffer(data, n));
    return true;
}

void SessionStream::onEnd() {
    remoteDone_ = true;
    if (!handlersSet_ || flushPosted_ || !early_.empty()) {
        earlyEnd_ = true;
        return;
    }
    if (handlers_.end) handlers_.end();
}

void SessionStream::onReset(TandemClientError code) {
    gone_ = true;
    if (!handlersSet_ || flushPosted_) {
        earlyReset_ = code;
        return;
    }
    // Moved out first, since clearing handlers_ would destroy the function about to run.
    auto reset = std::move(handlers_.reset);
    handlers_ = Handlers{};
    if (reset) reset(code);
}

void SessionStream::onWindow(std::uint32_t increment) {
    sendWindow_ += increment;
    if (!wantWritable_ || gone_ || localDone_) return;
    auto s = session_.lock();
    if (!s) return;
    // An open window is not enough while the session has no room; the wait then passes to the
    // session.
    if (s->dataRoom() > 0) onWritable();
    else s->wantWritable(shared_from_this());
}

void SessionStream::onWritable() {
    if (!wantWritable_ || gone_ || localDone_) return;
    // Cleared before the call, because the handler may write, come up short again and set it anew.
    wantWritable_ = false;
    if (handlers_.writable) handlers_.writable();
}

}  // namespace tandem::session
