// Takes a relayed connection direct (TCP hole punching, the relay as the
// rendezvous). Over the relayed session it offers this side's candidates
// (where the relay saw it, and its own addresses, on the relayed
// connection's port), times the round trip to the device's answer, says go,
// and dials the device's candidates half a round trip later, when the
// device's dials leave too: the SYNs cross, and each router has seen its own
// side's SYN first. A path that connects carries a new TLS session and
// hello, which must reach the same device (fingerprint) and prove the token
// again. A few rounds, each bounded; failing costs nothing but the try: the
// connection stays relayed.
// Every call and callback runs on the io_context's thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "connection/channel_attempt.hpp"
#include "connection/identity.hpp"
#include "p2p/punch.hpp"
#include "session/session.hpp"

namespace tandem::connection {

struct DirectPlan {
    std::shared_ptr<const Identity> identity;
    wire::ClientHello hello;   // the relayed hello's ids; the proof is made anew
    std::string token;
    std::string deviceFingerprint;  // of the relayed session: the direct one must match
    int rounds = 3;
    std::chrono::milliseconds roundBound{2500};
    std::chrono::milliseconds attemptBound{5000};
};

class DirectUpgrade : public std::enable_shared_from_this<DirectUpgrade> {
public:
    // Once, with the established direct session; never when it fails or is cancelled.
    using Done = std::function<void(std::shared_ptr<session::Session>)>;

    static std::shared_ptr<DirectUpgrade> start(asio::io_context& io, std::shared_ptr<session::Session> relayed,
                                                DirectPlan plan, Done done);
    ~DirectUpgrade();
    void cancel();

private:
    DirectUpgrade(asio::io_context& io, std::shared_ptr<session::Session> relayed, DirectPlan plan, Done done);
    void round();
    void onAnswer(TandemClientError code, const wire::PunchAnswer& answer);
    void onPunched(asio::ip::tcp::socket socket);
    void onRoundOver();
    void onAttempt(std::uint64_t id, TandemClientError code, std::shared_ptr<session::Session> session);
    void finish(std::shared_ptr<session::Session> session);

    asio::io_context& io_;
    std::weak_ptr<session::Session> relayed_;
    DirectPlan plan_;
    Done done_;
    PunchOrigin origin_;
    asio::steady_timer timer_;
    std::shared_ptr<p2p::Punch> punch_;
    std::map<std::uint64_t, std::shared_ptr<ChannelAttempt>> attempts_;
    std::uint64_t nextAttempt_ = 1;
    std::uint8_t attempt_ = 0;
    std::chrono::steady_clock::time_point offered_;
    bool roundOver_ = true;
    bool finished_ = false;
};

}  // namespace tandem::connection
