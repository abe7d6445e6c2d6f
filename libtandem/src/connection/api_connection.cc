// The C interface of connections.
#include <new>
#include <string>

#include "connection/connection.hpp"
#include "core/context.hpp"
#include "core/future.hpp"
#include "core/listener.hpp"
#include "core/strings.hpp"
#include "session/stream.hpp"
#include "tandem_client.h"

using tandem::connection::Connection;

namespace {

template <class F>
TandemClientError guarded(TandemClientConnection* c, F&& f) {
    if (!c || !c->connection) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    try {
        return f(*c->connection);
    } catch (const std::bad_alloc&) {
        return TANDEM_CLIENT_EC_OUT_OF_MEMORY;
    } catch (...) {
        return TANDEM_CLIENT_EC_UNKNOWN;
    }
}

TandemClientError handOut(const std::string& s, char** out) {
    char* copy = tandem::copyOut(s);
    if (!copy) return TANDEM_CLIENT_EC_OUT_OF_MEMORY;
    *out = copy;
    return TANDEM_CLIENT_EC_OK;
}

}  // namespace

namespace tandem::session {

StreamHostSource streamHostSourceOf(TandemClientConnection* connection) {
    if (!connection || !connection->connection) return {};
    std::weak_ptr<Connection> weak = connection->connection;
    return [weak]() -> std::shared_ptr<StreamHost> {
        auto c = weak.lock();
        return c ? c->streamHost() : nullptr;
    };
}

std::shared_ptr<Context> contextOf(TandemClientConnection* connection) {
    if (!connection || !connection->connection) return nullptr;
    return connection->connection->context();
}

}  // namespace tandem::session

extern "C" {

TandemClientConnection* tandem_client_connection_new(TandemClient* client) {
    if (!client || !client->context) return nullptr;
    try {
        auto* handle = new TandemClientConnection;
        handle->connection = Connection::create(client->context);
        return handle;
    } catch (...) {
        return nullptr;
    }
}

TandemClientError tandem_client_connection_set_private_key(TandemClientConnection* c, const char* pem) {
    return guarded(c, [&](Connection& x) { return x.setPrivateKey(pem); });
}

TandemClientError tandem_client_connection_set_product_id(TandemClientConnection* c, const char* id) {
    return guarded(c, [&](Connection& x) { return x.setProductId(id); });
}

TandemClientError tandem_client_connection_set_device_id(TandemClientConnection* c, const char* id) {
    return guarded(c, [&](Connection& x) { return x.setDeviceId(id); });
}

TandemClientError tandem_client_connection_set_server_key(TandemClientConnection* c, const char* key) {
    return guarded(c, [&](Connection& x) { return x.setServerKey(key); });
}

TandemClientError tandem_client_connection_set_server_connect_token(TandemClientConnection* c,
                                                                    const char* token) {
    return guarded(c, [&](Connection& x) { return x.setServerConnectToken(token); });
}

TandemClientError tandem_client_connection_set_options(TandemClientConnection* c, const char* json) {
    return guarded(c, [&](Connection& x) { return x.setOptions(json); });
}

TandemClientError tandem_client_connection_enable_direct_candidates(TandemClientConnection* c) {
    return guarded(c, [&](Connection& x) { return x.enableDirectCandidates(); });
}

TandemClientError tandem_client_connection_add_direct_candidate(TandemClientConnection* c,
                                                                const char* address, uint16_t port) {
    return guarded(c, [&](Connection& x) { return x.addDirectCandidate(address, port); });
}

TandemClientError tandem_client_connection_end_of_direct_candidates(TandemClientConnection* c) {
    return guarded(c, [&](Connection& x) { return x.endOfDirectCandidates(); });
}

void tandem_client_connection_connect(TandemClientConnection* c, TandemClientFuture* future) {
    tandem::Completion done = tandem::arm(future);
    if (!c || !c->connection) {
        done.complete(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    try {
        c->connection->connect(done);
    } catch (const std::bad_alloc&) {
        done.complete(TANDEM_CLIENT_EC_OUT_OF_MEMORY);
    } catch (...) {
        done.complete(TANDEM_CLIENT_EC_UNKNOWN);
    }
}

void tandem_client_connection_close(TandemClientConnection* c, TandemClientFuture* future) {
    tandem::Completion done = tandem::arm(future);
    if (!c || !c->connection) {
        done.complete(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    try {
        c->connection->close(done);
    } catch (...) {
        done.complete(TANDEM_CLIENT_EC_UNKNOWN);
    }
}

TandemClientError tandem_client_connection_get_type(TandemClientConnection* c, int* type) {
    return guarded(c, [&](Connection& x) { return x.type(type); });
}

TandemClientError tandem_client_connection_get_device_fingerprint(TandemClientConnection* c,
                                                                  char** fingerprint) {
    if (!fingerprint) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return guarded(c, [&](Connection& x) {
        std::string fp;
        TandemClientError ec = x.deviceFingerprint(fp);
        return ec != TANDEM_CLIENT_EC_OK ? ec : handOut(fp, fingerprint);
    });
}

TandemClientError tandem_client_connection_get_client_fingerprint(TandemClientConnection* c,
                                                                  char** fingerprint) {
    if (!fingerprint) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return guarded(c, [&](Connection& x) {
        std::string fp;
        TandemClientError ec = x.clientFingerprint(fp);
        return ec != TANDEM_CLIENT_EC_OK ? ec : handOut(fp, fingerprint);
    });
}

TandemClientError tandem_client_connection_get_local_channel_error_code(TandemClientConnection* c) {
    return guarded(c, [&](Connection& x) { return x.localChannelError(); });
}

TandemClientError tandem_client_connection_get_remote_channel_error_code(TandemClientConnection* c) {
    return guarded(c, [&](Connection& x) { return x.remoteChannelError(); });
}

void tandem_client_connection_free(TandemClientConnection* c) {
    if (!c) return;
    try {
        if (c->connection) c->connection->release();
    } catch (...) {
        // Out of memory for the post: the connection then ends with its context.
    }
    delete c;
}

TandemClientError tandem_client_connection_events_init_listener(TandemClientConnection* c,
                                                                TandemClientListener* listener) {
    if (!listener || !listener->listener) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return guarded(c, [&](Connection& x) { return x.bindListener(listener->listener); });
}

void tandem_client_listener_connection_event(TandemClientListener* listener, TandemClientFuture* future,
                                             int* event) {
    if (!listener || !listener->listener) {
        tandem::arm(future).complete(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    listener->listener->next(future, event, nullptr);
}

}  // extern "C"
