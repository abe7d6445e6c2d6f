// Sockets that share their local port: a connection to the relay and the
// dials that punch through a NAT from the very port whose mapping the relay
// saw. Both must set the options before they bind.
#pragma once

#include <asio.hpp>

#include <system_error>

namespace tandem::p2p {

// Opens `socket` for `local`'s protocol with SO_REUSEADDR and SO_REUSEPORT
// and binds it to `local` (port 0: any free port).
std::error_code openOnSharedPort(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& local);

// The unspecified address of `remote`'s family with `port`: where a socket
// that dials `remote` from a shared port binds.
asio::ip::tcp::endpoint anyAddressFor(const asio::ip::tcp::endpoint& remote, unsigned short port);

}  // namespace tandem::p2p
