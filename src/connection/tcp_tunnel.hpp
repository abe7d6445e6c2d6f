// The owner of one client-library TCP tunnel. Holds no reference on its
// connection or context: its owner releases it before both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/client_connection.hpp"
#include "tandem_client.h"

namespace tandem::addon {

class TcpTunnel {
    struct Token {};

public:
    // Throws std::runtime_error when the library gives no tunnel.
    static std::shared_ptr<TcpTunnel> create(const client::ClientConnection& connection);

    TcpTunnel(Token, TandemClientTcpTunnel* handle, TandemClient* client);
    // Frees the handle without closing it first.
    ~TcpTunnel();
    TcpTunnel(const TcpTunnel&) = delete;
    TcpTunnel& operator=(const TcpTunnel&) = delete;

    TandemClientTcpTunnel* handle() const { return handle_; }
    TandemClient* client() const { return client_; }

    // Each blocks until the library has finished; throws Tandem_exception.
    void open(const std::string& service, std::uint16_t localPort);
    void close();
    std::uint16_t localPort() const;

private:
    TandemClientTcpTunnel* handle_;
    TandemClient* client_;
};

}  // namespace tandem::addon
