#include "client/connection_closed_logger.hpp"

#include <cstdio>

#include "tandem_client.h"

namespace tandem::client {

void ConnectionClosedLogger::onConnectionEvent(int event) {
    if (event != TANDEM_CLIENT_CONNECTION_EVENT_CLOSED) return;
    std::fputs("Connection closed\n", stderr);
    std::fflush(stderr);
}

}  // namespace tandem::client
