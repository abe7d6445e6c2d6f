// The C interface of TCP tunnels. Not implemented yet: every call reports so.
#include "core/future.hpp"
#include "tandem_client.h"

struct TandemClientTcpTunnel {
    int unused = 0;
};

extern "C" {
TandemClientTcpTunnel* tandem_client_tcp_tunnel_new(TandemClientConnection*) { return new TandemClientTcpTunnel; }
void tandem_client_tcp_tunnel_open(TandemClientTcpTunnel*, TandemClientFuture* f, const char*, uint16_t) { tandem::arm(f).complete(TANDEM_CLIENT_EC_NOT_IMPLEMENTED); }
TandemClientError tandem_client_tcp_tunnel_get_local_port(TandemClientTcpTunnel*, uint16_t*) { return TANDEM_CLIENT_EC_NOT_IMPLEMENTED; }
void tandem_client_tcp_tunnel_close(TandemClientTcpTunnel*, TandemClientFuture* f) { tandem::arm(f).complete(TANDEM_CLIENT_EC_NOT_IMPLEMENTED); }
void tandem_client_tcp_tunnel_free(TandemClientTcpTunnel* t) { delete t; }
}
