#include "connection/tcp_tunnel.hpp"

#include <stdexcept>

#include "client/c_string.hpp"
#include "client/client_future.hpp"
#include "client/tandem_exception.hpp"

namespace tandem::addon {

std::shared_ptr<TcpTunnel> TcpTunnel::create(const client::ClientConnection& connection) {
    TandemClientTcpTunnel* handle = tandem_client_tcp_tunnel_new(connection.connectionHandle());
    if (!handle) throw std::runtime_error("Could not allocate tandem client tunnel");
    return std::make_shared<TcpTunnel>(Token{}, handle, connection.client());
}

TcpTunnel::TcpTunnel(Token, TandemClientTcpTunnel* handle, TandemClient* client)
    : handle_(handle), client_(client) {}

TcpTunnel::~TcpTunnel() { tandem_client_tcp_tunnel_free(handle_); }

void TcpTunnel::open(const std::string& service, std::uint16_t localPort) {
    const char* name = client::cString(service);
    auto future = client::ClientFuture::create(client_);
    tandem_client_tcp_tunnel_open(handle_, future->handle(), name, localPort);
    future->wait(std::nullopt);
}

void TcpTunnel::close() {
    auto future = client::ClientFuture::create(client_);
    tandem_client_tcp_tunnel_close(handle_, future->handle());
    future->wait(std::nullopt);
}

std::uint16_t TcpTunnel::localPort() const {
    std::uint16_t port = 0;
    client::check(tandem_client_tcp_tunnel_get_local_port(handle_, &port));
    return port;
}

}  // namespace tandem::addon
