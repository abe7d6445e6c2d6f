#include "p2p/port_reuse.hpp"

namespace tandem::p2p {

std::error_code openOnSharedPort(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& local) {
    std::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(local.protocol(), ec);
    if (ec) return ec;
    using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.set_option(ReusePort(true), ec);
    if (!ec) socket.bind(local, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
    }
    return ec;
}

asio::ip::tcp::endpoint anyAddressFor(const asio::ip::tcp::endpoint& remote, unsigned short port) {
    if (remote.address().is_v6()) return {asio::ip::address_v6::any(), port};
    return {asio::ip::address_v4::any(), port};
}

}  // namespace tandem::p2p
