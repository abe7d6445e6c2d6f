// The tandem_client C interface, recorded and scripted.
#include <chrono>
#include <string>

#include "fake_state.hpp"

using fake::nameOf;
using fake::record;
using fake::state;

// The error codes, their texts and the other exported constants are the
// library's own (libtandem/src/core/errors.cc), so the binding sees the same.

namespace {

// Null when the test asked this creation to fail.
template <typename T>
T* create(const std::string& function, const std::string& kind) {
    // failCreation holds one-shot requests: erase returns 1 when the name was listed and removes
    // it, so only the next creation fails. The handle is made while the lock is held, since
    // tandem_client_stop walks the list of handles under the same lock.
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failCreation.erase(function)) return nullptr;
    return fake::makeHandle<T>(s, kind);
}

// Only flags the handle and keeps its memory. A later call with a freed handle can therefore still
// read its flag and name, and a second free is put into the error list instead of corrupting
// memory. Null is accepted and does nothing.
void markFreed(FakeHandle* handle, const std::string& function) {
    if (!handle) return;
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (handle->freed) {
        s.errors.push_back(function + ": double free of " + handle->name);
        return;
    }
    handle->freed = true;
}

// The handle is checked before the script is asked, so a call on an unusable handle returns
// TANDEM_CLIENT_EC_INVALID_ARGUMENT and leaves the scripted result for the next call. The lock is
// released on return; callers that fill an output take it again.
TandemClientError scripted(const std::string& function, FakeHandle* handle) {
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!fake::usable(s, handle, function)) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return fake::nextResult(s, function);
}

// An operation that completes through a future, resolving as scripted.
void operate(const std::string& operation, FakeHandle* target, TandemClientFuture* future) {
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returning here leaves a fresh future unarmed, so a wait on it gives
    // TANDEM_CLIENT_EC_INVALID_STATE at once.
    if (!fake::usable(s, target, operation) || !fake::usable(s, future, operation)) return;
    fake::armFuture(s, future, operation);
    std::optional<TandemClientError> outcome = TANDEM_CLIENT_EC_OK;
    auto& queue = s.futureOutcomes[operation];
    // Each call takes one entry; with an empty queue the operation succeeds. An entry of
    // std::nullopt resolves nothing, and the future stays pending until the test resolves it or
    // the context is stopped.
    if (!queue.empty()) {
        outcome = queue.front();
        queue.pop_front();
    }
    // Comes after the queue so that a stopped context overrides the script, even a std::nullopt
    // that would leave a waiter hanging. The entry is still used up.
    if (future->client && future->client->stopped) outcome = TANDEM_CLIENT_EC_STOPPED;
    if (outcome) fake::resolveLocked(s, future, *outcome);
}

// Arms a future for a listener's next delivery.
void nextDelivery(TandemClientListener* listener, TandemClientFuture* future, int* event,
                  TandemClientMdnsResult** result, const std::string& operation) {
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!fake::usable(s, listener, operation) || !fake::usable(s, future, operation)) return;
    fake::armFuture(s, future, operation);
    // The caller passes either event or result and null for the other. Both go into the future
    // because a delivery that arrives later has to be written through them.
    future->eventOut = event;
    future->resultOut = result;
    // Checked before the queues: once stopped, a listener hands out nothing more, even if
    // deliveries are left.
    if (listener->stopped) {
        fake::resolveLocked(s, future, TANDEM_CLIENT_EC_STOPPED);
    } else if (event && !listener->events.empty()) {
        *event = listener->events.front();
        listener->events.pop_front();
        fake::resolveLocked(s, future, TANDEM_CLIENT_EC_OK);
    } else if (result && !listener->results.empty()) {
        *result = listener->results.front();
        listener->results.pop_front();
        fake::resolveLocked(s, future, TANDEM_CLIENT_EC_OK);
    } else {
        // There is room for one waiting future per listener. The notification wakes threads that
        // wait on the state, such as a test that needs to know the scanning thread is ready.
        listener->waiter = future;
        s.changed.notify_all();
    }
}

// The caller must hold the state's mutex. The waiter is taken out before it is resolved, so a
// second stop, for instance from tandem_client_listener_free after tandem_client_listener_stop,
// finds no future to resolve again.
void stopListenerLocked(fake::State& s, TandemClientListener* listener) {
    listener->stopped = true;
    if (TandemClientFuture* f = listener->waiter) {
        listener->waiter = nullptr;
        fake::resolveLocked(s, f, TANDEM_CLIENT_EC_STOPPED);
    }
}

std::string text(const char* s) { return s ? std::string(s) : std::string("(null)"); }

}  // namespace

extern "C" {

// ---- Context ----

TandemClient* tandem_client_new(void) {
    // The handle is made before the call is recorded so that its name can be in the log. A
    // creation that was made to fail is recorded too.
    TandemClient* client = create<TandemClient>("tandem_client_new", "client");
    record("tandem_client_new", {nameOf(client)});
    return client;
}

void tandem_client_stop(TandemClient* client) {
    record("tandem_client_stop", {nameOf(client)});
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!fake::usable(s, client, "tandem_client_stop")) return;
    // Set before the loop and kept: operations started later on this context resolve with
    // TANDEM_CLIENT_EC_STOPPED in operate().
    client->stopped = true;
    // There is no list per context, so all handles are searched by type. Stopping resolves the
    // pending futures of this context and the waiters of its listeners, which releases the threads
    // that block on them.
    for (const auto& h : s.handles) {
        if (auto* f = dynamic_cast<TandemClientFuture*>(h.get()))
            if (f->client == client && f->armed) fake::resolveLocked(s, f, TANDEM_CLIENT_EC_STOPPED);
        if (auto* l = dynamic_cast<TandemClientListener*>(h.get()))
            if (l->client == client && !l->freed) stopListenerLocked(s, l);
    }
}

void tandem_client_free(TandemClient* client) {
    record("tandem_client_free", {nameOf(client)});
    // As the library does: what the stop resolved is called back before free returns.
    fake::drainCallbacks();
    // Marked last, so callbacks run by the drain still find the context usable.
    markFreed(client, "tandem_client_free");
}

TandemClientError tandem_client_create_private_key(TandemClient* client, char** privateKey) {
    record("tandem_client_create_private_key", {nameOf(client)});
    TandemClientError code = scripted("tandem_client_create_private_key", client);
    if (code != TANDEM_CLIENT_EC_OK) return code;
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    *privateKey = fake::handOut(s, "private-key-" + std::to_string(++s.keys));
    return code;
}

void tandem_client_string_free(char* str) {
    record("tandem_client_string_free", {text(str)});
    if (!str) return;
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The pointer must be on the list of strings handed out. One that is not, such as a string
    // freed before, is reported and kept away from std::free.
    if (!s.strings.erase(str)) {
        s.errors.push_back("tandem_client_string_free: not a string handed out");
        return;
    }
    std::free(str);
}

// ---- Futures ----

TandemClientFuture* tandem_client_future_new(TandemClient* client) {
    TandemClientFuture* future = create<TandemClientFuture>("tandem_client_future_new", "future");
    // The link to the context is what tandem_client_stop searches by and what operate() follows to
    // see whether the context has stopped.
    if (future) future->client = client;
    record("tandem_client_future_new", {nameOf(client), nameOf(future)});
    return future;
}

TandemClientError tandem_client_future_wait(TandemClientFuture* future) {
    record("tandem_client_future_wait", {nameOf(future)});
    fake::State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!fake::usable(s, future, "tandem_client_future_wait")) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    if (!future->armed) return TANDEM_CLIENT_EC_INVALID_STATE;
    // Blocking the callback thread would hold up the callbacks queued behind this one. A future
    // that is already resolved needs no wait and passes.
    if (!future->resolved && fake::onCallbackThread()) return TANDEM_CLIENT_EC_WOULD_DEADLOCK;
    // Bounded so that a test that forgot to resolve fails instead of hanging.
    if (!s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return future->resolved; })) {
        s.errors.push_back("tandem_client_future_wait: " + future->name + " never resolved");
        return TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED;
    }
    return future->code;
}

TandemClientError tandem_client_future_timed_wait(TandemClientFuture* future, int64_t milliseconds) {
    record("tandem_client_future_timed_wait", {nameOf(future), std::to_string(milliseconds)});
    if (milliseconds < 0) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    fake::State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!fake::usable(s, future, "tandem_client_future_timed_wait"))
        return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    // Zero milliseconds asks once and returns. Running out of time is an ordinary answer here and
    // adds nothing to the error list, unlike in tandem_client_future_wait. An unarmed future is
    // not singled out; it just times out.
    if (!s.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [&] { return future->resolved; }))
        return TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED;
    return future->code;
}

TandemClientError tandem_client_future_error_code(TandemClientFuture* future) {
    record("tandem_client_future_error_code", {nameOf(future)});
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!fake::usable(s, future, "tandem_client_future_error_code"))
        return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return future->resolved ? future->code : TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED;
}

void tandem_client_future_set_callback(TandemClientFuture* future, TandemClientFutureCallback cb,
                                       void* userData) {
    record("tandem_client_future_set_callback", {nameOf(future)});
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!fake::usable(s, future, "tandem_client_future_set_callback")) return;
    future->callback = cb;
    future->userData = userData;
    // With the result already there, nothing would trigger the callback later, so it is queued
    // now. It is not called directly because the mutex is held and a callback that uses the
    // library would lock it again. Clearing the fields keeps it from running twice.
    if (future->resolved) {
        future->callback = nullptr;
        future->userData = nullptr;
        TandemClientError code = future->code;
        s.callbacks.push_back([cb, future, code, userData] { cb(future, code, userData); });
        s.changed.notify_all();
    }
}

void tandem_client_future_free(TandemClientFuture* future) {
    record("tandem_client_future_free", {nameOf(future)});
    markFreed(future, "tandem_client_future_free");
}

// ---- Listeners ----

TandemClientListener* tandem_client_listener_new(TandemClient* client) {
    TandemClientListener* listener =
        create<TandemClientListener>("tandem_client_listener_new", "listener");
    if (listener) listener->client = client;
    record("tandem_client_listener_new", {nameOf(client), nameOf(listener)});
    return listener;
}

void tandem_client_listener_stop(TandemClientListener* listener) {
    record("tandem_client_listener_stop", {nameOf(listener)});
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!fake::usable(s, listener, "tandem_client_listener_stop")) return;
    stopListenerLocked(s, listener);
}

void tandem_client_listener_free(TandemClientListener* listener) {
    record("tandem_client_listener_free", {nameOf(listener)});
    {
        // This block gives the lock back before markFreed() takes it; one thread cannot lock a
        // std::mutex twice.
        fake::State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (listener && !listener->freed) {
            stopListenerLocked(s, listener);
            // Results still queued were never handed to the caller, who could not free them, so
            // they go with the listener. A listener freed earlier is skipped here and reported by
            // markFreed().
            for (TandemClientMdnsResult* r : listener->results) r->freed = true;
            listener->results.clear();
        }
    }
    markFreed(listener, "tandem_client_listener_free");
}

TandemClientError tandem_client_connection_events_init_listener(TandemClientConnection* connection,
                                                                TandemClientListener* listener) {
    record("tandem_client_connection_events_init_listener", {nameOf(connection), nameOf(listener)});
    TandemClientError code = scripted("tandem_client_connection_events_init_listener", connection);
    if (code == TANDEM_CLIENT_EC_OK && listener) {
        fake::State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        listener->connection = connection;
    }
    return code;
}

void tandem_client_listener_connection_event(TandemClientListener* listener,
                                             TandemClientFuture* future, int* event) {
    record("tandem_client_listener_connection_event", {nameOf(listener), nameOf(future)});
    nextDelivery(listener, future, event, nullptr, "tandem_client_listener_connection_event");
}

TandemClientError tandem_client_mdns_resolver_init_listener(TandemClient* client,
                                                            TandemClientListener* listener,
                                                            const char* subtype) {
    // Quotation marks keep an empty subtype apart from a null pointer, which is recorded as the
    // bare word null.
    record("tandem_client_mdns_resolver_init_listener",
           {nameOf(client), nameOf(listener), subtype ? "\"" + std::string(subtype) + "\"" : "null"});
    TandemClientError code = scripted("tandem_client_mdns_resolver_init_listener", client);
    if (code == TANDEM_CLIENT_EC_OK && listener) {
        fake::State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        listener->mdns = true;
    }
    return code;
}

void tandem_client_listener_new_mdns_result(TandemClientListener* listener,
                                            TandemClientFuture* future,
                                            TandemClientMdnsResult** result) {
    record("tandem_client_listener_new_mdns_result", {nameOf(listener), nameOf(future)});
    nextDelivery(listener, future, nullptr, result, "tandem_client_listener_new_mdns_result");
}

// ---- mDNS results ----

namespace {
// The pointer is used after the lock is released. It stays valid because freeing a result only
// sets its flag. Null stands for an unusable result, and the getters turn it into -1 or an empty
// string.
const fake::MdnsDelivery* deliveryOf(const TandemClientMdnsResult* result, const std::string& function) {
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!fake::usable(s, result, function)) return nullptr;
    return &result->delivery;
}
}  // namespace

int tandem_client_mdns_result_get_action(const TandemClientMdnsResult* result) {
    record("tandem_client_mdns_result_get_action", {nameOf(result)});
    const fake::MdnsDelivery* delivery = deliveryOf(result, "tandem_client_mdns_result_get_action");
    return delivery ? delivery->action : -1;
}

const char* tandem_client_mdns_result_get_device_id(const TandemClientMdnsResult* result) {
    record("tandem_client_mdns_result_get_device_id", {nameOf(result)});
    const fake::MdnsDelivery* delivery = deliveryOf(result, "tandem_client_mdns_result_get_device_id");
    // Points into the delivery, not to a string from handOut(), so the caller must not pass it to
    // tandem_client_string_free.
    return delivery ? delivery->deviceId.c_str() : "";
}

const char* tandem_client_mdns_result_get_product_id(const TandemClientMdnsResult* result) {
    record("tandem_client_mdns_result_get_product_id", {nameOf(result)});
    const fake::MdnsDelivery* delivery = deliveryOf(result, "tandem_client_mdns_result_get_product_id");
    return delivery ? delivery->productId.c_str() : "";
}

const char* tandem_client_mdns_result_get_txt_items(const TandemClientMdnsResult* result) {
    record("tandem_client_mdns_result_get_txt_items", {nameOf(result)});
    const fake::MdnsDelivery* delivery = deliveryOf(result, "tandem_client_mdns_result_get_txt_items");
    return delivery ? delivery->txtItems.c_str() : "";
}

void tandem_client_mdns_result_free(TandemClientMdnsResult* result) {
    record("tandem_client_mdns_result_free", {nameOf(result)});
    markFreed(result, "tandem_client_mdns_result_free");
}

// ---- Connections ----

TandemClientConnection* tandem_client_connection_new(TandemClient* client) {
    TandemClientConnection* connection =
        create<TandemClientConnection>("tandem_client_connection_new", "connection");
    if (connection) connection->client = client;
    record("tandem_client_connection_new", {nameOf(client), nameOf(connection)});
    return connection;
}

// Each use defines one setter. #function turns the name into the text that serves as log entry and
// as key of the script, so the two cannot drift apart. The setters keep no value in the
// connection; a test finds it in the record.
#define FAKE_SETTER(function)                                                 \
    TandemClientError function(TandemClientConnection* connection, const char* value) { \
        record(#function, {nameOf(connection), text(value)});                \
        return scripted(#function, connection);                              \
    }
FAKE_SETTER(tandem_client_connection_set_private_key)
FAKE_SETTER(tandem_client_connection_set_product_id)
FAKE_SETTER(tandem_client_connection_set_device_id)
FAKE_SETTER(tandem_client_connection_set_server_key)
FAKE_SETTER(tandem_client_connection_set_server_connect_token)
FAKE_SETTER(tandem_client_connection_set_options)
#undef FAKE_SETTER

TandemClientError tandem_client_connection_enable_direct_candidates(TandemClientConnection* connection) {
    record("tandem_client_connection_enable_direct_candidates", {nameOf(connection)});
    return scripted("tandem_client_connection_enable_direct_candidates", connection);
}

TandemClientError tandem_client_connection_add_direct_candidate(TandemClientConnection* connection,
                                                                const char* address, uint16_t port) {
    record("tandem_client_connection_add_direct_candidate",
           {nameOf(connection), text(address), std::to_string(port)});
    return scripted("tandem_client_connection_add_direct_candidate", connection);
}

TandemClientError tandem_client_connection_end_of_direct_candidates(TandemClientConnection* connection) {
    record("tandem_client_connection_end_of_direct_candidates", {nameOf(connection)});
    return scripted("tandem_client_connection_end_of_direct_candidates", connection);
}

void tandem_client_connection_connect(TandemClientConnection* connection, TandemClientFuture* future) {
    record("tandem_client_connection_connect", {nameOf(connection), nameOf(future)});
    operate("tandem_client_connection_connect", connection, future);
}

void tandem_client_connection_close(TandemClientConnection* connection, TandemClientFuture* future) {
    record("tandem_client_connection_close", {nameOf(connection), nameOf(future)});
    operate("tandem_client_connection_close", connection, future);
}

TandemClientError tandem_client_connection_get_type(TandemClientConnection* connection, int* type) {
    record("tandem_client_connection_get_type", {nameOf(connection)});
    TandemClientError code = scripted("tandem_client_connection_get_type", connection);
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The output is written only on success, so after an error the caller must not rely on it. The
    // type is one value for the whole fake, not one per connection.
    if (code == TANDEM_CLIENT_EC_OK) *type = s.connectionType;
    return code;
}

TandemClientError tandem_client_connection_get_device_fingerprint(TandemClientConnection* connection,
                                                                  char** fingerprint) {
    record("tandem_client_connection_get_device_fingerprint", {nameOf(connection)});
    TandemClientError code = scripted("tandem_client_connection_get_device_fingerprint", connection);
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A new string each time, owned by the caller until it goes back through
    // tandem_client_string_free.
    if (code == TANDEM_CLIENT_EC_OK) *fingerprint = fake::handOut(s, s.deviceFingerprint);
    return code;
}

TandemClientError tandem_client_connection_get_client_fingerprint(TandemClientConnection* connection,
                                                                  char** fingerprint) {
    record("tandem_client_connection_get_client_fingerprint", {nameOf(connection)});
    TandemClientError code = scripted("tandem_client_connection_get_client_fingerprint", connection);
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (code == TANDEM_CLIENT_EC_OK) *fingerprint = fake::handOut(s, s.clientFingerprint);
    return code;
}

TandemClientError tandem_client_connection_get_local_channel_error_code(
    TandemClientConnection* connection) {
    record("tandem_client_connection_get_local_channel_error_code", {nameOf(connection)});
    // The return value is itself the answer, the error of the local channel, so a scripted code
    // here is data and not a failed call. An unusable connection gives
    // TANDEM_CLIENT_EC_INVALID_ARGUMENT all the same.
    return scripted("tandem_client_connection_get_local_channel_error_code", connection);
}

TandemClientError tandem_client_connection_get_remote_channel_error_code(
    TandemClientConnection* connection) {
    record("tandem_client_connection_get_remote_channel_error_code", {nameOf(connection)});
    return scripted("tandem_client_connection_get_remote_channel_error_code", connection);
}

void tandem_client_connection_free(TandemClientConnection* connection) {
    record("tandem_client_connection_free", {nameOf(connection)});
    // Only the connection is marked. Tunnels and listeners that refer to it keep their pointers
    // and have to be freed on their own.
    markFreed(connection, "tandem_client_connection_free");
}

// ---- TCP tunnels ----

TandemClientTcpTunnel* tandem_client_tcp_tunnel_new(TandemClientConnection* connection) {
    TandemClientTcpTunnel* tunnel = create<TandemClientTcpTunnel>("tandem_client_tcp_tunnel_new", "tunnel");
    if (tunnel) tunnel->connection = connection;
    record("tandem_client_tcp_tunnel_new", {nameOf(connection), nameOf(tunnel)});
    return tunnel;
}

void tandem_client_tcp_tunnel_open(TandemClientTcpTunnel* tunnel, TandemClientFuture* future,
                                   const char* service, uint16_t localPort) {
    // localPort has 16 bits, so the record shows the port after any narrowing: a caller's 65536
    // appears as 0.
    record("tandem_client_tcp_tunnel_open",
           {nameOf(tunnel), nameOf(future), text(service), std::to_string(localPort)});
    operate("tandem_client_tcp_tunnel_open", tunnel, future);
}

TandemClientError tandem_client_tcp_tunnel_get_local_port(TandemClientTcpTunnel* tunnel,
                                                          uint16_t* localPort) {
    record("tandem_client_tcp_tunnel_get_local_port", {nameOf(tunnel)});
    TandemClientError code = scripted("tandem_client_tcp_tunnel_get_local_port", tunnel);
    fake::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // One port serves all tunnels, and it is given out whether or not this tunnel has been opened.
    if (code == TANDEM_CLIENT_EC_OK) *localPort = s.localPort;
    return code;
}

void tandem_client_tcp_tunnel_close(TandemClientTcpTunnel* tunnel, TandemClientFuture* future) {
    record("tandem_client_tcp_tunnel_close", {nameOf(tunnel), nameOf(future)});
    // Resolving with an error changes nothing in the tunnel: it stays usable and can be closed
    // again, which the test of a failed closeTunnel() relies on.
    operate("tandem_client_tcp_tunnel_close", tunnel, future);
}

void tandem_client_tcp_tunnel_free(TandemClientTcpTunnel* tunnel) {
    record("tandem_client_tcp_tunnel_free", {nameOf(tunnel)});
    // Freeing needs no earlier close; an open tunnel that is replaced by a second open is released
    // by this call alone.
    markFreed(tunnel, "tandem_client_tcp_tunnel_free");
}

}  // extern "C"
