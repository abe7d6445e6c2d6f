// The remote channel's first half: reach a device through the relay named by
// the environment variable TANDEM_RELAY ("HOST:PORT"). On success the byte
// stream's far end is the device itself, ready for the end-to-end TLS
// handshake and hello; the relay only splices bytes.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/byte_stream.hpp"
#include "tandem_client.h"

namespace tandem::relay {

inline constexpr const char* kRelayEnvironmentVariable = "TANDEM_RELAY";

struct RelayRequest {
    std::string productId;
    std::string deviceId;
    std::string serverKey;
    // Binds the connection's port for sharing, and hands its PunchOrigin on
    // with the stream, so that the connection may go direct later.
    bool sharePort = false;
};

// Cancels the attempt; `done` is then called with ABORTED unless it already ran.
using Cancel = std::function<void()>;

// `done` runs once on the io_context's thread with OK and the stream, or with
// NO_RELAY_CONFIGURED, RELAY_UNREACHABLE, SERVER_KEY_REJECTED,
// DEVICE_NOT_ATTACHED, TIMED_OUT or ABORTED and no stream.
Cancel connectThroughRelay(asio::io_context& io, RelayRequest request,
                           std::function<void(TandemClientError, std::unique_ptr<ByteStream>)> done);

}  // namespace tandem::relay
