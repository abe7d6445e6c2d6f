// The codes that travel in refuse, reset, goaway, answer and hello-reply
// frames. They are the protocol's own numbers, not the C interface's, so that
// the C table can change without breaking peers.
#pragma once

#include <cstdint>

#include "tandem_client.h"

namespace tandem::wire {

enum class Code : std::uint16_t {
    Ok = 0,
    ProtocolError = 1,
    WrongDevice = 2,
    TokenRejected = 3,
    DeviceBusy = 4,
    UnknownService = 5,
    StreamRefused = 6,
    Closed = 7,
    FlowControl = 8,
    TimedOut = 9,
    ShuttingDown = 10,
    Internal = 11,
    UnsupportedVersion = 12,
};

// Unknown numbers map to PROTOCOL_ERROR on the way in.
TandemClientError toClientError(std::uint16_t code);
Code fromClientError(TandemClientError ec);
const char* codeName(std::uint16_t code);

}  // namespace tandem::wire
