#include "p2p/port_reuse.hpp"

namespace tandem::p2p {

asio::ip::tcp::endpoint anyAddressFor(const asio::ip::tcp::endpoint& remote, unsigned short port) {
    if (remote.address().is_v6()) return {asio::ip::address_v6::any(), port};
    return {asio::ip::address_v4::any(), port};
}

}  // namespace tandem::p2p
