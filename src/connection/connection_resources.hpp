// The native state of one connection (context, connection, tunnel, closed
// logger) with its close and release.
//
// One connection object runs its jobs one after another, so at most one
// thread changes these fields at a time; the accessors may read them from the
// JavaScript thread meanwhile. The slots are therefore swapped under a short
// lock, and every reader works on its own shared copies, never holding the
// lock across a library call. A reader copies the context along with the
// connection and tunnel and drops them in the order tunnel, connection,
// context, so the context always outlives what was made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/client_connection.hpp"
#include "client/client_context.hpp"
#include "client/connection_event_handler.hpp"
#include "client/route_kind.hpp"
#include "connection/tcp_tunnel.hpp"

namespace tandem::addon {

// "Could not open a tunnel to the service <service> error: <why>"
std::string tunnelOpenFailure(const std::string& service, const std::string& why);

class ConnectionResources {
public:
    // A new context, a connection on it and its event listener. Throws what
    // their creation throws; nothing survives a failure.
    static std::unique_ptr<ConnectionResources> create();

    ConnectionResources(std::shared_ptr<client::ClientContext> context,
                        std::shared_ptr<client::ClientConnection> connection);
    // close(), then the release of every field, context last. Never throws:
    // a failure here has nobody to go to.
    ~ConnectionResources();
    ConnectionResources(const ConnectionResources&) = delete;
    ConnectionResources& operator=(const ConnectionResources&) = delete;

    // For the connect procedure, before anyone else can see the record.
    client::ClientContext& context() const { return *context_; }
    client::ClientConnection& connection() const { return *connection_; }
    // Null once closed.
    std::shared_ptr<client::ClientContext> sharedContext() const { return snapshot().context; }

    // "" once closed. Throw Tandem_exception.
    std::string deviceFingerprint() const;
    std::string clientFingerprint() const;
    client::RouteKind route() const;
    // 0 without a tunnel. Throws Tandem_exception.
    std::uint16_t tunnelPort() const;

    // Throws std::runtime_error with tunnelOpenFailure's text.
    void openTunnel(const std::string& service, std::uint16_t localPort);
    // Throws Tandem_exception; the tunnel then stays.
    void closeTunnel();
    // Removes the logger, closes the tunnel and, when connected, the
    // connection, then releases connection and context. A failure leaves the
    // fields not yet released, so that a later close can try again.
    void close();

private:
    struct Snapshot {
        std::shared_ptr<client::ClientContext> context;
        std::shared_ptr<client::ClientConnection> connection;
        std::shared_ptr<TcpTunnel> tunnel;
    };
    Snapshot snapshot() const;

    mutable std::mutex fieldsLock_;
    std::shared_ptr<client::ClientContext> context_;
    std::shared_ptr<client::ClientConnection> connection_;
    std::shared_ptr<TcpTunnel> tunnel_;
    std::shared_ptr<client::ConnectionEventHandler> eventHandler_;
};

}  // namespace tandem::addon
