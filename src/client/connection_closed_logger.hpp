// Writes "Connection closed" to standard error when the connection closes.
#pragma once

#include "client/connection_event_handler.hpp"

namespace tandem::client {

class ConnectionClosedLogger : public ConnectionEventHandler {
public:
    void onConnectionEvent(int event) override;
};

}  // namespace tandem::client
