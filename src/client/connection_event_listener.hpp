// Owns the library listener and future that deliver one connection's events,
// and hands each event to the connection's handlers on the callback thread.
#pragma once

#include <memory>

#include "tandem_client.h"

namespace tandem::client {

class ClientConnection;

class ConnectionEventListener : public std::enable_shared_from_this<ConnectionEventListener> {
    struct Token {};

public:
    static std::shared_ptr<ConnectionEventListener> create(TandemClient* client,
                                                           TandemClientConnection* connection,
                                                           std::weak_ptr<ClientConnection> owner);

    ConnectionEventListener(Token, TandemClient* client, TandemClientConnection* connection,
                            std::weak_ptr<ClientConnection> owner);
    ~ConnectionEventListener();
    ConnectionEventListener(const ConnectionEventListener&) = delete;
    ConnectionEventListener& operator=(const ConnectionEventListener&) = delete;

    TandemClientListener* listener() const { return listener_; }
    TandemClientConnection* connectionHandle() const { return connectionHandle_; }

    // Keeps itself alive and waits for the first event. The listener ends
    // (frees itself) once its future resolves with an error, which the stop
    // of the connection's release brings about.
    void start();

private:
    static void eventCallback(TandemClientFuture* future, TandemClientError errorCode, void* self);
    void arm();

    std::shared_ptr<ConnectionEventListener> selfReference_;
    TandemClientConnection* connectionHandle_;
    std::weak_ptr<ClientConnection> owner_;
    int event_ = 0;
    TandemClientListener* listener_ = nullptr;
    TandemClientFuture* future_ = nullptr;
};

}  // namespace tandem::client
