// Two connections to the relay joined end to end once both heard "ok": the
// relay's TLS on them is over, and the TCP bytes that follow (the
// client-device TLS) pass through unread. When either side ends, or nothing
// passes either way for the idle bound, both are closed.
//
// The two connections may belong to different I/O threads: each socket is
// only touched on its own, so a chunk read on one thread is written on the
// other, and the next read waits until that write is done.
#pragma once

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "peer.hpp"

namespace tandem::relay_server {

class Splice : public std::enable_shared_from_this<Splice> {
public:
    struct Totals {
        std::uint64_t toDevice = 0;
        std::uint64_t toClient = 0;
    };
    // `ended` runs once, on either connection's thread.
    Splice(std::shared_ptr<Peer> client, std::shared_ptr<Peer> device, std::chrono::milliseconds idleBound,
           std::function<void(Splice*, const Totals&)> ended);
    void start();
    // From any thread.
    void close();

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    struct Direction {
        Peer* from = nullptr;
        Peer* to = nullptr;
        std::atomic<std::uint64_t> total{0};
        std::array<unsigned char, kBufferSize> buffer;
    };
    void pump(Direction& d);
    void write(Direction& d, std::size_t n);
    void watchIdle();
    void touched();

    std::shared_ptr<Peer> client_;
    std::shared_ptr<Peer> device_;
    std::chrono::milliseconds idleBound_;
    std::function<void(Splice*, const Totals&)> ended_;
    asio::steady_timer idleTimer_;  // on the client's thread
    std::atomic<std::chrono::steady_clock::rep> lastActivity_;
    Direction up_;    // client to device
    Direction down_;  // device to client
    std::atomic<bool> closed_{false};
};

}  // namespace tandem::relay_server
