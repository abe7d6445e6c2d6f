// A TCP socket handed to another io_context, whose thread then owns it: the
// descriptor moves, the connection stays as it is. Nothing may be in flight.
#pragma once

#include <asio.hpp>

#include <system_error>

namespace tandem {

// The socket on `to`; on failure `ec` says why and `socket` may be closed.
inline asio::ip::tcp::socket moveSocket(asio::ip::tcp::socket& socket, asio::io_context& to, std::error_code& ec) {
    asio::ip::tcp::socket there(to);
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return there;
    const auto fd = socket.release(ec);
    if (!ec) there.assign(protocol, fd, ec);
    return there;
}

}  // namespace tandem
