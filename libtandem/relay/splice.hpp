// Two TLS connections to the relay joined end to end: the bytes of the
// client-device TLS pass through unread. When either side ends, or nothing
// passes either way for the idle bound, both are closed.
#pragma once

#include <asio.hpp>

#include <array>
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
    Splice(std::shared_ptr<Peer> client, std::shared_ptr<Peer> device, std::chrono::milliseconds idleBound,
           std::function<void(Splice*, const Totals&)> ended);
    void start();
    void close();

private:
    static constexpr std::size_t kBufferSize = 32 * 1024;
    struct Direction {
        relay::TlsSocket* from = nullptr;
        relay::TlsSocket* to = nullptr;
        std::uint64_t* total = nullptr;
        std::array<unsigned char, kBufferSize> buffer;
    };
    void pump(Direction& d);
    void watchIdle();

    std::shared_ptr<Peer> client_;
    std::shared_ptr<Peer> device_;
    std::chrono::milliseconds idleBound_;
    std::function<void(Splice*, const Totals&)> ended_;
    asio::steady_timer idleTimer_;
    std::chrono::steady_clock::time_point lastActivity_;
    Totals totals_;
    Direction up_;    // client to device
    Direction down_;  // device to client
    bool closed_ = false;
};

}  // namespace tandem::relay_server
