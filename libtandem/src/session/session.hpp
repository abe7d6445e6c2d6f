// One tandem/1 session over one TLS connection, the same for the client and
// the device: the hello, the frames, the streams with their credit windows,
// keepalive and a bounded graceful close.
// Every call and every callback runs on the TLS channel's executor.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "session/session_config.hpp"
#include "session/stream_budget.hpp"
#include "session/stream.hpp"
#include "tls/tls_channel.hpp"
#include "wire/frame.hpp"
#include "wire/frame_reader.hpp"
#include "wire/hello.hpp"
#include "wire/punch.hpp"

namespace tandem::session {

class SessionStream;

class Session final : public StreamHost, public std::enable_shared_from_this<Session> {
public:
    enum class Role { Client, Device };

    struct DeviceHooks {
        // Decides the hello: Code::Ok accepts.
        std::function<wire::HelloReply(const wire::ClientHello&)> hello;
        // Whether the device offers a service (answers queries, gates opens).
        std::function<bool(const std::string&)> offers;
        // A stream to an offered service was opened; null: refuse every open.
        std::function<void(const std::string&, std::shared_ptr<Stream>)> accept;
        // Memory for a new stream's window of up to `wanted` bytes; null
        // refuses the stream. Without this hook every stream gets the full window.
        std::function<std::unique_ptr<StreamBudget::Reservation>(std::size_t wanted)> reserve;
        // The client offers to go direct: the answer. Null: every offer is refused.
        std::function<wire::PunchAnswer(const wire::PunchOffer&)> punchOffer;
        // The client dials now, for the attempt it names.
        std::function<void(std::uint8_t attempt)> punchGo;
    };

    // `tls` has completed its handshake.
    static std::shared_ptr<Session> create(std::shared_ptr<tls::TlsChannel> tls, Role role,
                                           SessionConfig config = {});
    ~Session() override;

    // Client: sends the hello; done runs once with OK (established), the
    // device's refusal, or the reason the session ended first.
    void startClient(const wire::ClientHello& hello,
                     std::function<void(TandemClientError, const wire::HelloReply&)> done);
    // Device: waits for the hello and answers it; done runs once with OK
    // (established) or why not; the hello is empty when none came.
    void startDevice(DeviceHooks hooks,
                     std::function<void(TandemClientError, const wire::ClientHello&)> done);

    // Client, on an established session: offers the candidates for going
    // direct; done runs once with the device's answer, or with why none came.
    void punchOffer(const wire::PunchOffer& offer,
                    std::function<void(TandemClientError, const wire::PunchAnswer&)> done);
    // Client: tells the device to dial now.
    void punchGo(std::uint8_t attempt);
    // A silence bound of its own (a direct channel whose loss must show soon).
    void setKeepalive(std::chrono::milliseconds interval, std::chrono::milliseconds idleTimeout);

    // Runs once when an established session ends, with the cause.
    void setEndCallback(std::function<void(TandemClientError)> onEnd) { endCallback_ = std::move(onEnd); }

    // Graceful: goaway with `code`, then close_notify; the transport closes
    // when the peer closes too or after closeBound. done runs once the
    // transport is closed (posted when it already is).
    void close(wire::Code code, std::function<void()> done = {});
    // done runs once the transport is closed, however the session ends
    // (posted when it already is). An ended session may still be flushing.
    void whenClosed(std::function<void()> done);
    // At once, without goaway.
    void abort(TandemClientError why, std::string detail = {});

    bool established() const { return state_ == State::Open; }
    bool ended() const { return state_ == State::Ended; }
    TandemClientError endReason() const { return endReason_; }
    // The cause behind endReason(), for logs: what the peer broke, what TLS
    // or the socket said; empty when there is nothing to add.
    const std::string& endDetail() const { return endDetail_; }
    const std::string& peerFingerprint() const { return tls_->peerFingerprint(); }
    std::string describe() const { return tls_->describe(); }
    std::optional<PunchOrigin> punchOrigin() const { return tls_->punchOrigin(); }
    std::size_t streamCount() const { return streams_.size(); }
    // No stream, open or query in flight: closing it now loses nothing.
    bool idle() const { return streams_.empty() && opening_.empty() && queries_.empty(); }

    // StreamHost
    void queryService(const std::string& service, std::function<void(TandemClientError)> done) override;
    void openStream(const std::string& service,
                    std::function<void(TandemClientError, std::shared_ptr<Stream>)> done) override;
    std::uint64_t addEndHandler(std::function<void()> onEnd) override;
    void removeEndHandler(std::uint64_t id) override;

    // For the session's streams, on the I/O thread. Frames are encoded into
    // out() and go to TLS together at the end of the turn (scheduleFlush).
    asio::any_io_executor executor() const { return tls_->executor(); }
    wire::Bytes& out() { return out_; }
    void scheduleFlush();
    // A frame whose payload stays in the caller's buffer (held by `keep`)
    // until it is sealed; it follows what out() holds.
    void sendLent(const std::uint8_t (&header)[wire::kHeaderSize], const std::uint8_t* payload, std::size_t size,
                  std::shared_ptr<const void> keep);
    // How much data the output bound still takes.
    std::size_t dataRoom() const;
    // `s` is told (onWritable) once the output drained below half its bound.
    void wantWritable(const std::shared_ptr<SessionStream>& s);
    void removeStream(std::uint32_t id);

private:
    enum class State { Hello, Open, Ended };

    Session(std::shared_ptr<tls::TlsChannel> tls, Role role, SessionConfig config);
    void startTransport();
    void onPlaintext(const std::uint8_t* data, std::size_t n);
    bool handleFrame(const wire::Frame& f);
    bool handleHello(const wire::Frame& f);
    bool handleHelloReply(const wire::Frame& f);
    void handleOpen(const wire::Frame& f);
    bool handlePunchOffer(const wire::Frame& f);
    bool handlePunchAnswer(const wire::Frame& f);
    // Offers a device answers in one session; the rest are refused.
    static constexpr unsigned kMaxPunchOffers = 4;
    void onTransportClosed(TandemClientError code);
    void onWritten();
    void armKeepalive();
    void onKeepalive();

    // Ends the session: streams, waiters and handlers learn `why`. Sends
    // goaway when `goaway` is not Ok and the session was open.
    void end(TandemClientError why, wire::Code goaway, std::string detail = {});
    // After end(): close_notify, then close when flushed (or when the peer
    // closed too, when waitForPeer), bounded by closeBound. A goaway waits
    // for the peer: closing with its bytes unread resets the connection, and
    // the reset can overtake the goaway and what it says.
    void finishGracefully(bool waitForPeer);
    void finishTransport();
    // Ends the session for a peer's fault, with `goaway` (a protocol error or
    // a flow-control violation), and closes once the peer closed too.
    void failProtocol(const char* reason, wire::Code goaway = wire::Code::ProtocolError);

    void flush();
    std::size_t queuedBytes() const { return out_.size() + tls_->queued(); }

    std::shared_ptr<tls::TlsChannel> tls_;
    const Role role_;
    SessionConfig config_;
    asio::steady_timer keepaliveTimer_;
    asio::steady_timer helloTimer_;
    asio::steady_timer closeTimer_;
    State state_ = State::Hello;
    TandemClientError endReason_ = TANDEM_CLIENT_EC_OK;
    std::string endDetail_;
    bool transportClosed_ = false;
    bool finishing_ = false;
    bool finishWhenFlushed_ = false;
    bool peerClosed_ = false;
    bool flushPosted_ = false;
    std::chrono::steady_clock::time_point lastReceived_;
    std::uint64_t pingCounter_ = 0;

    wire::FrameReader frames_;
    wire::Bytes out_;

    std::function<void(TandemClientError, const wire::HelloReply&)> clientDone_;
    std::function<void(TandemClientError, const wire::ClientHello&)> deviceDone_;
    DeviceHooks hooks_;
    std::function<void(TandemClientError)> endCallback_;
    std::function<void(TandemClientError, const wire::PunchAnswer&)> punchDone_;
    unsigned punchOffers_ = 0;  // answered, on the device
    std::vector<std::function<void()>> closeWaiters_;

    std::map<std::uint32_t, std::shared_ptr<SessionStream>> streams_;
    std::map<std::uint32_t, std::function<void(TandemClientError, std::shared_ptr<Stream>)>> opening_;
    std::map<std::uint32_t, std::function<void(TandemClientError)>> queries_;
    std::vector<std::weak_ptr<SessionStream>> writableWaiters_;
    std::map<std::uint64_t, std::function<void()>> endHandlers_;
    std::uint64_t nextEndHandler_ = 1;
    std::uint32_t nextStreamId_;
    std::uint32_t lastPeerStreamId_ = 0;
    std::uint32_t nextQueryId_ = 1;
};

}  // namespace tandem::session
