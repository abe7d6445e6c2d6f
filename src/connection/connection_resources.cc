#include "connection/connection_resources.hpp"

#include <chrono>
#include <utility>

#include "client/c_string.hpp"
#include "client/client_future.hpp"
#include "client/connection_closed_logger.hpp"
#include "client/tandem_exception.hpp"

namespace tandem::addon {

using client::ClientConnection;
using client::ClientContext;
using client::RouteKind;

namespace {
// A close runs on the JavaScript thread when a connection object is collected:
// the wait for the closed event stays short even when it never comes.
constexpr std::chrono::milliseconds kClosedEventBound{1000};
}  // namespace

std::string tunnelOpenFailure(const std::string& service, const std::string& why) {
    // The text travels on as a C string: a NUL in the name is shown, not cut at.
    std::string shown;
    for (char c : service) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return "Could not open a tunnel to the service " + shown + " error: " + why;
}

std::unique_ptr<ConnectionResources> ConnectionResources::create() {
    std::shared_ptr<ClientContext> context = ClientContext::create();
    std::shared_ptr<ClientConnection> connection = ClientConnection::create(context->client());
    // On a throw the connection goes first (declared last), then the context.
    connection->startEventListener();
    return std::make_unique<ConnectionResources>(std::move(context), std::move(connection));
}

ConnectionResources::ConnectionResources(std::shared_ptr<ClientContext> context,
                                         std::shared_ptr<ClientConnection> connection)
    : context_(std::move(context)), connection_(std::move(connection)) {}

ConnectionResources::~ConnectionResources() {
    try {
        close();
    } catch (...) {
        // Finalization or a failed connect: nobody can receive the error.
    }
    eventHandler_.reset();
    tunnel_.reset();
    connection_.reset();
    context_.reset();
}

ConnectionResources::Snapshot ConnectionResources::snapshot() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return Snapshot{context_, connection_, tunnel_};
}

std::string ConnectionResources::deviceFingerprint() const {
    Snapshot s = snapshot();
    return s.connection ? s.connection->readDeviceFingerprint() : std::string();
}

std::string ConnectionResources::clientFingerprint() const {
    Snapshot s = snapshot();
    return s.connection ? s.connection->readClientFingerprint() : std::string();
}

RouteKind ConnectionResources::route() const {
    Snapshot s = snapshot();
    return s.connection ? s.connection->routeKind() : RouteKind::NotConnected;
}

std::uint16_t ConnectionResources::tunnelPort() const {
    Snapshot s = snapshot();
    return s.tunnel ? s.tunnel->localPort() : 0;
}

void ConnectionResources::openTunnel(const std::string& service, std::uint16_t localPort) {
    Snapshot s = snapshot();
    try {
        // A closed connection has nothing to open a tunnel on.
        if (!s.connection) throw client::Tandem_exception(TANDEM_CLIENT_EC_NOT_CONNECTED);
        std::shared_ptr<TcpTunnel> tunnel = TcpTunnel::create(*s.connection);
        {
            std::lock_guard<std::mutex> guard(fieldsLock_);
            std::swap(tunnel_, s.tunnel);
            tunnel_ = tunnel;
        }
        s.tunnel.reset();  // the previous tunnel goes without a close
        tunnel->open(service, localPort);
    } catch (const std::exception& e) {
        throw std::runtime_error(tunnelOpenFailure(service, e.what()));
    }
    auto logger = std::make_shared<client::ConnectionClosedLogger>();
    {
        // The previous logger stays registered with the connection.
        std::lock_guard<std::mutex> guard(fieldsLock_);
        eventHandler_ = logger;
    }
    s.connection->addEventHandler(std::move(logger));
}

void ConnectionResources::closeTunnel() {
    Snapshot s = snapshot();
    if (!s.tunnel) return;
    s.tunnel->close();
    std::lock_guard<std::mutex> guard(fieldsLock_);
    if (tunnel_ == s.tunnel) tunnel_.reset();
}

void ConnectionResources::close() {
    std::shared_ptr<ClientConnection> connection;
    {
        std::shared_ptr<client::ConnectionEventHandler> handler;
        {
            std::lock_guard<std::mutex> guard(fieldsLock_);
            connection = connection_;
            handler = eventHandler_;
        }
        if (connection) connection->removeEventHandler(handler);
    }

    closeTunnel();

    if (connection) {
        if (connection->routeKind() != RouteKind::NotConnected) {
            auto future = client::ClientFuture::create(connection->client());
            tandem_client_connection_close(connection->connectionHandle(), future->handle());
            future->wait(std::nullopt);
        }
        // The library delivers the closed event on its own thread, after the
        // close resolved (or the device ended the connection); releasing the
        // connection first would drop it, and with it the "Connection closed"
        // line of an earlier tunnel's logger.
        if (connection->hasEventHandlers()) connection->waitForClosedEvent(kClosedEventBound);
        // A dropped connection is released without a library close, but here,
        // before its context: never after it.
        {
            std::lock_guard<std::mutex> guard(fieldsLock_);
            if (connection_ == connection) connection_.reset();
        }
        connection.reset();
    }

    std::shared_ptr<ClientContext> context;
    {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        context = std::move(context_);
        context_.reset();
    }
}

}  // namespace tandem::addon
