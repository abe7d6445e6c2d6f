// One multiplexed stream of a session: the credit windows of both directions
// and the bytes that arrive before the consumer set its handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "session/stream.hpp"
#include "session/stream_budget.hpp"

namespace tandem::session {

class Session;

class SessionStream final : public Stream, public std::enable_shared_from_this<SessionStream> {
public:
    // `maxWindow`: what the window may grow to as its data drains (within the
    // reservation, for a budgeted stream).
    SessionStream(std::weak_ptr<Session> session, std::uint32_t id, std::uint32_t recvWindow,
                  std::uint32_t maxWindow = 0);

    void setHandlers(Handlers handlers) override;
    std::size_t write(asio::const_buffer data) override;
    std::size_t writeLent(asio::const_buffer data, const std::shared_ptr<const void>& keep) override;
    void consumed(std::size_t n) override;
    void halfClose() override;
    void reset() override;

    std::uint32_t id() const { return id_; }

    // From the session, on the I/O thread, as the peer's frames come.
    // The peer accepted (or opened) the stream and lets us send `window` bytes.
    void onAccepted(std::uint32_t window);
    // The memory budgeted for our receive window, given back with the stream.
    void holdReservation(std::unique_ptr<StreamBudget::Reservation> r) { reservation_ = std::move(r); }
    // The open was refused or reset before it was accepted: the stream is gone.
    void onRefused() { gone_ = true; }
    // Whether the peer may still send data: accepted and not half closed.
    bool takesData() const { return accepted_ && !remoteDone_; }
    // Whether a window update of `increment` keeps the send window in bounds.
    bool windowFits(std::uint32_t increment) const;
    bool remoteDone() const { return remoteDone_; }
    bool localDone() const { return localDone_; }
    bool canSend() const { return sendWindow_ > 0; }
    // Returns false when the peer overran the window it was granted.
    bool onData(const std::uint8_t* data, std::size_t n);
    void onEnd();
    void onReset(TandemClientError code);
    void onWindow(std::uint32_t increment);
    void onWritable();

private:
    void deliverEarly();
    // write() and writeLent(): full frames are lent when `keep` is given.
    std::size_t send(asio::const_buffer data, const std::shared_ptr<const void>* keep);

    std::weak_ptr<Session> session_;
    const std::uint32_t id_;
    std::uint32_t recvWindow_;       // the window granted in all
    const std::uint32_t maxWindow_;
    std::int64_t sendWindow_ = 0;    // what the peer still lets us send
    std::int64_t recvCredit_;        // what we still let the peer send
    std::uint64_t unconsumed_ = 0;   // delivered, not yet consumed
    std::uint64_t pendingGrant_ = 0; // consumed, not yet granted back
    bool accepted_ = false;          // an opened stream: the device accepted it
    bool localDone_ = false;         // we half closed
    bool remoteDone_ = false;        // the peer half closed
    bool gone_ = false;              // reset or the session ended
    bool wantWritable_ = false;

    bool handlersSet_ = false;
    bool flushPosted_ = false;
    Handlers handlers_;
    std::vector<std::uint8_t> early_;
    bool earlyEnd_ = false;
    std::optional<TandemClientError> earlyReset_;
    std::unique_ptr<StreamBudget::Reservation> reservation_;  // the memory behind our window, if budgeted
};

}  // namespace tandem::session
