// The C interface of TCP tunnels.
#include <new>
#include <string>

#include "core/context.hpp"
#include "core/future.hpp"
#include "session/stream.hpp"
#include "tandem_client.h"
#include "tunnel/tcp_tunnel.hpp"

// What the C caller holds as an opaque pointer. Deleting it drops one reference to the tunnel,
// which lives on while anything else shares it.
struct TandemClientTcpTunnel {
    tandem::session::StreamHostSource connection;  // does not keep the connection alive
    std::shared_ptr<tandem::tunnel::TcpTunnel> tunnel;
};

extern "C" {

TandemClientTcpTunnel* tandem_client_tcp_tunnel_new(TandemClientConnection* connection) {
    if (!connection) return nullptr;
    // Exceptions must not cross into C callers, so a throw becomes a null handle here.
    try {
        auto context = tandem::session::contextOf(connection);
        if (!context) return nullptr;
        auto* handle = new TandemClientTcpTunnel;
        handle->connection = tandem::session::streamHostSourceOf(connection);
        handle->tunnel = tandem::tunnel::TcpTunnel::create(std::move(context));
        return handle;
    } catch (...) {
        return nullptr;
    }
}

void tandem_client_tcp_tunnel_open(TandemClientTcpTunnel* tunnel, TandemClientFuture* future,
                                   const char* service, uint16_t localPort) {
    // Armed before the arguments are checked, so that a null tunnel or service is also reported
    // through the future.
    tandem::Completion done = tandem::arm(future);
    if (!tunnel || !tunnel->tunnel || !service) {
        done.complete(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    try {
        // The source is called on each open, so the streams' host is looked up now and not when
        // the tunnel was made.
        tunnel->tunnel->open(tunnel->connection(), service, localPort, std::move(done));
    } catch (const std::bad_alloc&) {
        done.complete(TANDEM_CLIENT_EC_OUT_OF_MEMORY);
    } catch (...) {
        done.complete(TANDEM_CLIENT_EC_UNKNOWN);
    }
}

// Answers at once, without a future; on an error `localPort` is not written.
TandemClientError tandem_client_tcp_tunnel_get_local_port(TandemClientTcpTunnel* tunnel,
                                                          uint16_t* localPort) {
    if (!tunnel || !tunnel->tunnel || !localPort) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    *localPort = tunnel->tunnel->localPort();
    return TANDEM_CLIENT_EC_OK;
}

// Only closes: the handle stays allocated and still has to go to tandem_client_tcp_tunnel_free().
void tandem_client_tcp_tunnel_close(TandemClientTcpTunnel* tunnel, TandemClientFuture* future) {
    tandem::Completion done = tandem::arm(future);
    if (!tunnel || !tunnel->tunnel) {
        done.complete(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    try {
        tunnel->tunnel->close(std::move(done));
    } catch (...) {
        done.complete(TANDEM_CLIENT_EC_UNKNOWN);
    }
}

void tandem_client_tcp_tunnel_free(TandemClientTcpTunnel* tunnel) {
    if (!tunnel) return;
    try {
        // release() has to come before the delete, which drops the handle's pointer to the tunnel.
        if (tunnel->tunnel) tunnel->tunnel->release();
    } catch (...) {
        // Out of memory for the post: the tunnel then ends with its context.
    }
    delete tunnel;
}

}  // extern "C"
