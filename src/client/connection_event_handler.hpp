// Receives the events of one client connection, on the library's callback
// thread, with the connection's handler lock held.
#pragma once

namespace tandem::client {

class ConnectionEventHandler {
public:
    virtual ~ConnectionEventHandler() = default;
    // A handler must not add or remove handlers of the same connection.
    virtual void onConnectionEvent(int event) = 0;
};

}  // namespace tandem::client
