// The owner of one client-library connection, with the set of handlers that
// receive its events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "client/connection_event_handler.hpp"
#include "client/route_kind.hpp"
#include "tandem_client.h"

namespace tandem::client {

class ConnectionEventListener;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
    struct Token {};

public:
    // Throws std::runtime_error "Could not allocate tandem client connection".
    static std::shared_ptr<ClientConnection> create(TandemClient* client);

    ClientConnection(Token, TandemClient* client);
    // Stops the event listener, then frees the connection.
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    TandemClientConnection* connectionHandle() const { return connectionHandle_; }
    TandemClient* client() const { return client_; }

    // Once, right after creation. Throws Tandem_exception when the library
    // refuses to attach the listener.
    void startEventListener();

    void setProductId(const std::string& productId);
    void setDeviceId(const std::string& deviceId);
    TandemClientError localChannelErrorCode() const;
    TandemClientError remoteChannelErrorCode() const;

    std::string readDeviceFingerprint() const;
    std::string readClientFingerprint() const;
    RouteKind routeKind() const;

    void addEventHandler(std::shared_ptr<ConnectionEventHandler> handler);
    void removeEventHandler(const std::shared_ptr<ConnectionEventHandler>& handler);
    bool hasEventHandlers();
    // Called by the event listener on the callback thread.
    void dispatchEvent(int event);
    // Waits up to `bound` until the closed event has reached the handlers;
    // false when it has not.
    bool waitForClosedEvent(std::chrono::milliseconds bound);

private:
    TandemClientConnection* connectionHandle_;
    TandemClient* client_;
    std::mutex lock_;
    std::unordered_set<std::shared_ptr<ConnectionEventHandler>> eventHandlers_;
    bool closedDispatched_ = false;
    std::condition_variable closedDispatchedChanged_;
    std::shared_ptr<ConnectionEventListener> eventListener_;
};

}  // namespace tandem::client
