// Sockets that share their local port: a connection to the relay and the
// dials that punch through a NAT from the very port whose mapping the relay
// saw. Both must set the options before they bind.
#pragma once

#include <asio.hpp>

#include <system_error>

namespace tandem::p2p {

// Opens `socket` (a socket or an acceptor) for `local`'s protocol with
// SO_REUSEADDR and SO_REUSEPORT and binds it to `local` (port 0: any free
// port); closed again on failure.
template <class Socket>
std::error_code openOnSharedPort(Socket& socket, const asio::ip::tcp::endpoint& local) {
    using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    std::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(local.protocol(), ec);
    if (ec) return ec;
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.set_option(ReusePort(true), ec);
    if (!ec) socket.bind(local, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
    }
    return ec;
}

// The unspecified address of `remote`'s family with `port`: where a socket
// that dials `remote` from a shared port binds.
asio::ip::tcp::endpoint anyAddressFor(const asio::ip::tcp::endpoint& remote, unsigned short port);

}  // namespace tandem::p2p
