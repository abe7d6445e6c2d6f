// The C interface of the mDNS browser. Not implemented yet: every call reports so.
#include "core/future.hpp"
#include "core/mdns_result.hpp"
#include "tandem_client.h"

extern "C" {
TandemClientError tandem_client_mdns_resolver_init_listener(TandemClient*, TandemClientListener*, const char*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
void tandem_client_listener_new_mdns_result(TandemClientListener*, TandemClientFuture* f, TandemClientMdnsResult**) { tandem::arm(f).complete(TANDEM_CLIENT_EC_NOT_IMPLEMENTED); }
int tandem_client_mdns_result_get_action(const TandemClientMdnsResult* r) { return r ? r->action : -1; }
const char* tandem_client_mdns_result_get_device_id(const TandemClientMdnsResult* r) { return r ? r->deviceId.c_str() : ""; }
const char* tandem_client_mdns_result_get_product_id(const TandemClientMdnsResult* r) { return r ? r->productId.c_str() : ""; }
const char* tandem_client_mdns_result_get_txt_items(const TandemClientMdnsResult* r) { return r ? r->txtItems.c_str() : "{}"; }
void tandem_client_mdns_result_free(TandemClientMdnsResult* r) { delete r; }
}
