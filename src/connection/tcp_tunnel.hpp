// The owner of one client-library TCP tunnel. Holds no reference on its
// connection or context: its owner releases it before both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/client_connection.hpp"
#include "tandem_client.h"

namespace tandem::addon {

// The port a JavaScript number asks for, once taken as int32: its low 16
// bits, so 8080 stays 8080, 65536 gives 0 and -1 gives 65535.
constexpr std::uint16_t localPortFromInt32(std::int32_t value) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value));
}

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
