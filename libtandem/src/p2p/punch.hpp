// One round of TCP hole punching: dial every candidate at once from the
// local port whose NAT mapping the relay saw, so that this side's SYN opens
// its router for the peer's SYN, which the peer sends at the same moment
// (a simultaneous open). A dial that is refused or unreachable is tried
// again until the bound: the peer's socket may not be dialling yet. The
// round also listens on that port, so that a SYN that comes while a dial
// waits for its next try is taken, not reset: only from a candidate's address.
// Runs on the executor's thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tandem::p2p {

class Punch : public std::enable_shared_from_this<Punch> {
public:
    // Each connection made (a LAN path and a WAN path may both succeed).
    using Connected = std::function<void(asio::ip::tcp::socket)>;
    // Once, when the round is over: at the bound, or at cancel().
    using Ended = std::function<void()>;

    // The listener is up at once, the dials leave after `dialAfter`; the
    // bound counts from now.
    static std::shared_ptr<Punch> start(asio::any_io_executor executor, unsigned short localPort,
                                        std::vector<asio::ip::tcp::endpoint> targets,
                                        std::chrono::milliseconds bound, Connected connected, Ended ended,
                                        std::chrono::steady_clock::duration dialAfter = {});
    // Stops the dials still running; the ended callback runs (posted).
    void cancel();

private:
    struct Dial {
        asio::ip::tcp::endpoint target;
        asio::ip::tcp::socket socket;
        asio::steady_timer retry;
        bool done = false;
    };

    Punch(asio::any_io_executor executor, unsigned short localPort, std::vector<asio::ip::tcp::endpoint> targets,
          Connected connected, Ended ended);
    void dial(std::size_t i);
    void listen();
    void acceptNext();
    bool fromTarget(const asio::ip::tcp::endpoint& remote) const;
    void finish();

    asio::any_io_executor executor_;
    unsigned short localPort_;
    std::vector<std::unique_ptr<Dial>> dials_;
    asio::steady_timer deadline_;
    asio::steady_timer dialTimer_;
    asio::ip::tcp::acceptor acceptor_;
    Connected connected_;
    Ended ended_;
    bool finished_ = false;
};

}  // namespace tandem::p2p
