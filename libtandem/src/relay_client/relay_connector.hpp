// The remote channel's attempt against one given relay, with its bound.
// connectThroughRelay (relay_channel.hpp) reads the relay from TANDEM_RELAY
// and calls this; tests call it directly with their own relay and bound.
#pragma once

#include <chrono>

#include "relay_client/relay_channel.hpp"
#include "relay_protocol/host_port.hpp"

namespace tandem::relay {

// Long enough for the relay to wait for the device's data connection.
inline constexpr std::chrono::milliseconds kRelayConnectTimeout{15000};

Cancel connectThroughRelayAt(asio::io_context& io, HostPort relay, std::chrono::milliseconds timeout,
                             RelayRequest request,
                             std::function<void(TandemClientError, std::unique_ptr<ByteStream>)> done);

}  // namespace tandem::relay
