// The C interface of connections. Not implemented yet: every call reports so.
#include "core/future.hpp"
#include "tandem_client.h"

struct TandemClientConnection {
    int unused = 0;
};

extern "C" {
TandemClientConnection* tandem_client_connection_new(TandemClient*) { return new TandemClientConnection; }
TandemClientError tandem_client_connection_set_private_key(TandemClientConnection*, const char*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_set_product_id(TandemClientConnection*, const char*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_set_device_id(TandemClientConnection*, const char*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_set_server_key(TandemClientConnection*, const char*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_set_server_connect_token(TandemClientConnection*, const char*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_set_options(TandemClientConnection*, const char*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_enable_direct_candidates(TandemClientConnection*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_add_direct_candidate(TandemClientConnection*, const char*, uint16_t) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_end_of_direct_candidates(TandemClientConnection*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
void tandem_client_connection_connect(TandemClientConnection*, TandemClientFuture* f) { tandem::arm(f).complete(TANDEM_CLIENT_EC_NOT_IMPLEMENTED); }
void tandem_client_connection_close(TandemClientConnection*, TandemClientFuture* f) { tandem::arm(f).complete(TANDEM_CLIENT_EC_NOT_IMPLEMENTED); }
TandemClientError tandem_client_connection_get_type(TandemClientConnection*, int*) { return TANDEM_CLIENT_EC_NOT_CONNECTED; }
TandemClientError tandem_client_connection_get_device_fingerprint(TandemClientConnection*, char**) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_get_client_fingerprint(TandemClientConnection*, char**) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_get_local_channel_error_code(TandemClientConnection*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
TandemClientError tandem_client_connection_get_remote_channel_error_code(TandemClientConnection*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
void tandem_client_connection_free(TandemClientConnection* c) { delete c; }
TandemClientError tandem_client_connection_events_init_listener(TandemClientConnection*, TandemClientListener*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
void tandem_client_listener_connection_event(TandemClientListener*, TandemClientFuture* f, int*) { tandem::arm(f).complete(TANDEM_CLIENT_EC_NOT_IMPLEMENTED); }
}
