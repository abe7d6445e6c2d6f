// The bounds of one session. The defaults are what clients and devices use;
// tests shorten the times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tandem::session {

struct SessionConfig {
    // What each side grants a stream at open: enough to keep a loopback or
    // LAN pipe full with one stream.
    std::uint32_t streamWindow = 1u << 20;
    // What a stream's window grows to while its consumer keeps up: a fast
    // pipe holds more than one window of bytes in its buffers and threads,
    // and a stream that waits for credit leaves the cores idle.
    std::uint32_t maxStreamWindow = 4u << 20;
    std::size_t maxStreams = 256;
    // Data that write() admits to the output queue before it asks to wait.
    std::size_t maxQueuedData = 2u << 20;
    // Beyond this (control replies to a peer that never reads) the peer is dropped.
    std::size_t hardQueueLimit = 16u << 20;
    // A ping goes out after this much silence from the peer ...
    std::chrono::milliseconds keepaliveInterval{5000};
    // ... and a peer silent for this long is dropped.
    std::chrono::milliseconds idleTimeout{15000};
    // From the end of the TLS handshake to the hello reply.
    std::chrono::milliseconds helloTimeout{10000};
    // How long a graceful close waits for the peer before it closes anyway.
    std::chrono::milliseconds closeBound{1000};
};

}  // namespace tandem::session
