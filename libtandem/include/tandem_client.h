/*
 * tandem_client: the Tandem client library.
 *
 * A context owns one I/O thread on which every socket, timer, future callback
 * and listener delivery of that context runs (the callback thread). Every
 * function is thread-safe. Asynchronous operations report through futures.
 *
 * Conventions:
 *  - A TandemClientError of 0 (TANDEM_CLIENT_EC_OK) is success.
 *  - Strings passed in are NUL-terminated UTF-8 and are copied.
 *  - Strings handed out through a char** are heap copies owned by the caller,
 *    given back with tandem_client_string_free. Error texts and the strings of
 *    an mDNS result are owned by the library.
 *  - Handles are opaque. Each is freed exactly once with its own _free.
 *  - A future may be re-armed by passing it to a new operation once it has
 *    resolved. Freeing a pending future is allowed: the operation goes on and
 *    its outcome is dropped.
 *  - After tandem_client_stop every pending operation of the context resolves
 *    with TANDEM_CLIENT_EC_STOPPED and every later one at once with the same.
 *
 * Lifetimes. Every handle keeps what it needs of its parent, so handles may be
 * freed in any order, from any thread, the callback thread included; the
 * pointer of a freed handle is never to be passed again. What a call on a
 * handle whose parent is gone does:
 *  - TandemClient (the context): free stops it (below), the I/O
 *    thread runs the callbacks that the stop resolved, and free returns
 *    without waiting for the graceful part of closes (goaway, close_notify,
 *    the bounded wait for a peer): the library's thread finishes that, bounded,
 *    and ends by itself (at process exit it is stopped and joined). On the
 *    callback thread free returns at once. The futures, listeners,
 *    connections and tunnels made from it stay valid until their own free:
 *    their operations resolve STOPPED at once, getters answer as after a stop
 *    (get_type NOT_CONNECTED), configuration calls still
 *    answer OK or INVALID_STATE, and connect resolves STOPPED.
 *  - TandemClientFuture: may be freed while pending (the outcome is dropped,
 *    out-parameters are not written, the callback does not run). A future
 *    that was never armed: wait returns INVALID_STATE at once, timed_wait
 *    FUTURE_NOT_RESOLVED when its time runs out, error_code
 *    FUTURE_NOT_RESOLVED. Arming a future whose context stopped resolves it
 *    STOPPED at once.
 *  - TandemClientListener: free stops it first. A listener bound to a
 *    connection that is freed gets no further events (nor the CLOSED that the
 *    free causes); its pending future resolves only when the listener is
 *    stopped or freed, or its context stops.
 *  - TandemClientConnection: free may come at any time (see Connections). A
 *    tunnel made from it stays valid: its listener closes when the session
 *    ends, and an open after the free resolves NOT_CONNECTED.
 *  - TandemClientTcpTunnel: free may come at any time; it closes the listener
 *    and the tunnel's streams in the background, without a future.
 *  - TandemClientMdnsResult and the strings handed out own their memory and
 *    outlive every other handle.
 *
 * The only configuration is the relay address, read from the environment
 * variable TANDEM_RELAY ("HOST:PORT") when a remote channel is tried.
 */
#ifndef TANDEM_CLIENT_H
#define TANDEM_CLIENT_H

#include <stdint.h>

#if defined(__GNUC__)
#define TANDEM_CLIENT_API __attribute__((visibility("default")))
#else
#define TANDEM_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t TandemClientError;

/*
 * The error codes: X(NAME, value, text). The one table generates the
 * exported constants and the texts of tandem_client_error_get_message.
 */
#define TANDEM_CLIENT_ERROR_TABLE(X)                                                            \
    X(OK, 0, "Ok")                                                                              \
    X(UNKNOWN, 1, "Unknown error")                                                              \
    X(NOT_IMPLEMENTED, 2, "Not implemented")                                                    \
    X(INVALID_ARGUMENT, 3, "Invalid argument")                                                  \
    X(INVALID_STATE, 4, "The operation is not allowed in the current state")                   \
    X(OUT_OF_MEMORY, 5, "Out of memory")                                                        \
    X(STOPPED, 6, "The client context was stopped")                                             \
    X(FUTURE_NOT_RESOLVED, 7, "The future is not resolved yet")                                 \
    X(WOULD_DEADLOCK, 8, "A wait on the callback thread would deadlock")                       \
    X(TIMED_OUT, 9, "The operation timed out")                                                  \
    X(ABORTED, 10, "The operation was aborted")                                                 \
    X(NOT_CONNECTED, 11, "Not connected")                                                       \
    X(NO_CHANNELS, 12, "No channels could be established to the device")                       \
    X(NOT_FOUND, 13, "Not found")                                                               \
    X(CONNECTION_REFUSED, 14, "The connection was refused")                                     \
    X(HANDSHAKE_FAILED, 15, "The secure handshake failed")                                     \
    X(WRONG_DEVICE, 16, "The device is not the device that was asked for")                     \
    X(PROTOCOL_ERROR, 17, "The peer broke the protocol")                                        \
    X(CONNECTION_CLOSED, 18, "The connection was closed")                                       \
    X(NO_RELAY_CONFIGURED, 19, "No relay is configured (set TANDEM_RELAY)")                     \
    X(RELAY_UNREACHABLE, 20, "The relay could not be reached")                                  \
    X(SERVER_KEY_REJECTED, 21, "The relay rejected the server key")                             \
    X(DEVICE_NOT_ATTACHED, 22, "The device is not attached to the relay")                       \
    X(TOKEN_REJECTED, 23, "The device rejected the server connect token")                       \
    X(UNKNOWN_SERVICE, 24, "The device does not offer the service")                             \
    X(PORT_IN_USE, 25, "The local port is in use")                                              \
    X(NO_DIRECT_CANDIDATES, 26, "No direct candidates were given")                              \
    X(CHANNEL_DISABLED, 27, "The channel is disabled by the options")                           \
    X(INVALID_KEY, 28, "The private key is invalid")                                            \
    X(NO_PRIVATE_KEY, 29, "No private key is set")                                              \
    X(DEVICE_BUSY, 30, "The device refused the connection: too many connections")               \
    X(STREAM_REFUSED, 31, "The device refused the stream")                                      \
    X(NETWORK_ERROR, 32, "A network error occurred")                                            \
    X(NOT_ATTACHED_TO_NETWORK, 33, "No multicast-capable network interface")                    \
    X(DEVICE_MISMATCH, 34, "The device answered with other ids than were asked for")            \
    X(HOST_UNREACHABLE, 35, "The host could not be reached")                                    \
    X(CONNECTION_RESET, 36, "The connection was reset by the peer")                             \
    X(NAME_NOT_FOUND, 37, "The host name could not be resolved")                                \
    X(CERTIFICATE_REJECTED, 38, "A certificate was rejected in the secure handshake")

#define TANDEM_CLIENT_DECLARE_EC(name, value, text) \
    extern TANDEM_CLIENT_API const TandemClientError TANDEM_CLIENT_EC_##name;
TANDEM_CLIENT_ERROR_TABLE(TANDEM_CLIENT_DECLARE_EC)
#undef TANDEM_CLIENT_DECLARE_EC

/* Connection event codes, delivered by tandem_client_listener_connection_event. */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED;      /* 0 */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_CONNECTION_EVENT_CLOSED;         /* 1 */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED;/* 2 */

/* mDNS result actions. */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_MDNS_RESULT_ACTION_ADD;    /* 0 */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_MDNS_RESULT_ACTION_UPDATE; /* 1 */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_MDNS_RESULT_ACTION_REMOVE; /* 2 */

/* Connection types of tandem_client_connection_get_type. */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_CONNECTION_TYPE_RELAY;  /* 0 */
extern TANDEM_CLIENT_API const int TANDEM_CLIENT_CONNECTION_TYPE_DIRECT; /* 1 */

typedef struct TandemClient TandemClient;
typedef struct TandemClientFuture TandemClientFuture;
typedef struct TandemClientListener TandemClientListener;
typedef struct TandemClientConnection TandemClientConnection;
typedef struct TandemClientMdnsResult TandemClientMdnsResult;
typedef struct TandemClientTcpTunnel TandemClientTcpTunnel;

typedef void (*TandemClientFutureCallback)(TandemClientFuture* future, TandemClientError ec,
                                           void* userData);

/* ---- Context ---- */
/* Null when the context cannot be created. */
TANDEM_CLIENT_API TandemClient* tandem_client_new(void);
/* Resolves every pending operation with TANDEM_CLIENT_EC_STOPPED; idempotent. */
TANDEM_CLIENT_API void tandem_client_stop(TandemClient* client);
/* Stops when not stopped, then joins the I/O thread and frees. */
TANDEM_CLIENT_API void tandem_client_free(TandemClient* client);
/* A new EC P-256 private key as PEM (PKCS#8). */
TANDEM_CLIENT_API TandemClientError tandem_client_create_private_key(TandemClient* client,
                                                                     char** privateKey);
TANDEM_CLIENT_API void tandem_client_string_free(char* str);

/* ---- Errors ---- */
/* A stable text for every code, unknown codes included; never freed. */
TANDEM_CLIENT_API const char* tandem_client_error_get_message(TandemClientError ec);

/* ---- Futures ---- */
TANDEM_CLIENT_API TandemClientFuture* tandem_client_future_new(TandemClient* client);
/* Blocks until resolved; returns the future's code, or TANDEM_CLIENT_EC_WOULD_DEADLOCK
 * at once when called on the context's callback thread on a pending future. */
TANDEM_CLIENT_API TandemClientError tandem_client_future_wait(TandemClientFuture* future);
/* As wait, bounded: TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED when the time runs out;
 * TANDEM_CLIENT_EC_INVALID_ARGUMENT for a negative time. */
TANDEM_CLIENT_API TandemClientError tandem_client_future_timed_wait(TandemClientFuture* future,
                                                                    int64_t milliseconds);
/* The outcome; TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED while pending. */
TANDEM_CLIENT_API TandemClientError tandem_client_future_error_code(TandemClientFuture* future);
/* The callback runs once, on the callback thread, when the future resolves
 * (at once, posted, when it already has). */
TANDEM_CLIENT_API void tandem_client_future_set_callback(TandemClientFuture* future,
                                                         TandemClientFutureCallback cb,
                                                         void* userData);
TANDEM_CLIENT_API void tandem_client_future_free(TandemClientFuture* future);

/* ---- Listeners ---- */
TANDEM_CLIENT_API TandemClientListener* tandem_client_listener_new(TandemClient* client);
/* The pending future and every later one resolve with TANDEM_CLIENT_EC_STOPPED. */
TANDEM_CLIENT_API void tandem_client_listener_stop(TandemClientListener* listener);
TANDEM_CLIENT_API void tandem_client_listener_free(TandemClientListener* listener);

TANDEM_CLIENT_API TandemClientError tandem_client_connection_events_init_listener(
    TandemClientConnection* connection, TandemClientListener* listener);
/* Resolves the future with the next event; *event is written before it resolves. */
TANDEM_CLIENT_API void tandem_client_listener_connection_event(TandemClientListener* listener,
                                                               TandemClientFuture* future,
                                                               int* event);

/* Browses _tandem._tcp.local, or <subtype>._sub._tandem._tcp.local when the
 * subtype is not empty. */
TANDEM_CLIENT_API TandemClientError tandem_client_mdns_resolver_init_listener(
    TandemClient* client, TandemClientListener* listener, const char* subtype);
/* Resolves the future with the next result; *result is written before it
 * resolves and is the caller's, freed with tandem_client_mdns_result_free. */
TANDEM_CLIENT_API void tandem_client_listener_new_mdns_result(TandemClientListener* listener,
                                                              TandemClientFuture* future,
                                                              TandemClientMdnsResult** result);

/* ---- mDNS results ---- */
/* 0 add, 1 update, 2 remove. */
TANDEM_CLIENT_API int tandem_client_mdns_result_get_action(const TandemClientMdnsResult* result);
TANDEM_CLIENT_API const char* tandem_client_mdns_result_get_device_id(
    const TandemClientMdnsResult* result);
TANDEM_CLIENT_API const char* tandem_client_mdns_result_get_product_id(
    const TandemClientMdnsResult* result);
/* The TXT items as a JSON object text. */
TANDEM_CLIENT_API const char* tandem_client_mdns_result_get_txt_items(
    const TandemClientMdnsResult* result);
TANDEM_CLIENT_API void tandem_client_mdns_result_free(TandemClientMdnsResult* result);

/* ---- Connections ----
 *
 * A connection is configured (key, ids, options, direct candidates), then
 * connected once. Configuration after connect began is INVALID_STATE, except
 * that direct candidates may still be added until end_of_direct_candidates.
 *
 * Channels run in parallel: every direct candidate (when enabled), the local
 * channel (options "Local": a DNS-SD lookup of the service whose productid
 * and deviceid match, then TCP to what it announces) and the remote channel
 * (options "Remote": through the relay of TANDEM_RELAY). The first channel to
 * finish the TLS handshake and the hello wins and the others are cancelled; a
 * relay success waits 0.5 s for a direct or local channel still trying (and,
 * while the DNS-SD search goes on, until 2 s after the start), which is then
 * preferred. Type 1 is a direct or local channel, 0 the relay.
 *
 * Bounds, so that a connect without a time limit still ends:
 *  - each channel attempt (TCP or relay, TLS handshake and hello): 10 s;
 *  - the local channel, its DNS-SD search included: 10 s (NOT_FOUND when the
 *    device was not seen);
 *  - the whole connect: 11.5 s at most.
 * When every channel fails, connect resolves with NO_CHANNELS and the channel
 * error codes say why: the local code covers the DNS-SD channel, or the direct
 * candidates when there is no DNS-SD channel (e.g. CONNECTION_REFUSED when
 * nobody listens); CHANNEL_DISABLED for a channel the options turn off.
 *
 * The hello names the product id and device id when they are set; a device
 * that is not that device refuses (WRONG_DEVICE), and a reply that accepts but
 * names other ids than were asked for fails the channel (DEVICE_MISMATCH). Over the relay only, the
 * hello proves the server connect token with an HMAC bound to the TLS session;
 * the token itself is never sent (TOKEN_REJECTED when the device refuses it).
 * A device over its connection limit refuses with DEVICE_BUSY.
 *
 * Once connected, a peer silent for 15 s (pinged after 5 s of silence) is
 * dropped: the CLOSED event fires and get_type answers NOT_CONNECTED. The
 * fingerprints stay readable after the connection ended. close sends a goaway
 * and resolves at once, without waiting for the peer (see close); close on a
 * connection that is not connected resolves OK; a pending connect then
 * resolves ABORTED. free may come at any time, from any thread (the I/O
 * thread too): a pending connect resolves ABORTED and an open connection is
 * closed in the background. Stopping the context ends every connection.
 */
TANDEM_CLIENT_API TandemClientConnection* tandem_client_connection_new(TandemClient* client);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_set_private_key(
    TandemClientConnection* connection, const char* privateKey);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_set_product_id(
    TandemClientConnection* connection, const char* productId);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_set_device_id(
    TandemClientConnection* connection, const char* deviceId);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_set_server_key(
    TandemClientConnection* connection, const char* serverKey);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_set_server_connect_token(
    TandemClientConnection* connection, const char* serverConnectToken);
/* A JSON object with the optional booleans "Local" and "Remote" (both true
 * when absent); anything else is TANDEM_CLIENT_EC_INVALID_ARGUMENT. */
TANDEM_CLIENT_API TandemClientError tandem_client_connection_set_options(
    TandemClientConnection* connection, const char* json);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_enable_direct_candidates(
    TandemClientConnection* connection);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_add_direct_candidate(
    TandemClientConnection* connection, const char* address, uint16_t port);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_end_of_direct_candidates(
    TandemClientConnection* connection);
TANDEM_CLIENT_API void tandem_client_connection_connect(TandemClientConnection* connection,
                                                        TandemClientFuture* future);
/* Resolves as soon as the connection cannot be used any more (CLOSED emitted,
 * tunnels closed, no new streams); the goaway, close_notify and the bounded
 * wait for the peer go on in the background and never hold the caller. */
TANDEM_CLIENT_API void tandem_client_connection_close(TandemClientConnection* connection,
                                                      TandemClientFuture* future);
/* *type: 0 relay, 1 direct; TANDEM_CLIENT_EC_NOT_CONNECTED when not connected. */
TANDEM_CLIENT_API TandemClientError tandem_client_connection_get_type(
    TandemClientConnection* connection, int* type);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_get_device_fingerprint(
    TandemClientConnection* connection, char** fingerprint);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_get_client_fingerprint(
    TandemClientConnection* connection, char** fingerprint);
/* Why the local (mDNS) and remote (relay) channels failed; OK when they did not. */
TANDEM_CLIENT_API TandemClientError tandem_client_connection_get_local_channel_error_code(
    TandemClientConnection* connection);
TANDEM_CLIENT_API TandemClientError tandem_client_connection_get_remote_channel_error_code(
    TandemClientConnection* connection);
TANDEM_CLIENT_API void tandem_client_connection_free(TandemClientConnection* connection);

/* ---- TCP tunnels ----
 *
 * A tunnel does not keep its connection alive: it asks for the connected
 * session at each open (NOT_CONNECTED when there is none, or the connection
 * was freed). When the session ends or the context stops, the listener and
 * every stream close, and get_local_port goes on reporting the port the
 * tunnel had until the tunnel is closed or freed (0 before an open and after
 * close).
 */
/* Null when connection is null. */
TANDEM_CLIENT_API TandemClientTcpTunnel* tandem_client_tcp_tunnel_new(
    TandemClientConnection* connection);
/* Asks the device for the service, then listens on 127.0.0.1:localPort (0: ephemeral).
 * INVALID_STATE while open or opening. */
TANDEM_CLIENT_API void tandem_client_tcp_tunnel_open(TandemClientTcpTunnel* tunnel,
                                                     TandemClientFuture* future,
                                                     const char* service, uint16_t localPort);
TANDEM_CLIENT_API TandemClientError tandem_client_tcp_tunnel_get_local_port(
    TandemClientTcpTunnel* tunnel, uint16_t* localPort);
TANDEM_CLIENT_API void tandem_client_tcp_tunnel_close(TandemClientTcpTunnel* tunnel,
                                                      TandemClientFuture* future);
TANDEM_CLIENT_API void tandem_client_tcp_tunnel_free(TandemClientTcpTunnel* tunnel);

#ifdef __cplusplus
}
#endif

#endif
