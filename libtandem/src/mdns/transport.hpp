// The mDNS sockets: one UDP socket on port 5353 per multicast-capable
// interface and address family, each joined to the group on its interface
// only, so a packet's socket tells which interface it came in on. Port 5353
// is shared (SO_REUSEADDR, SO_REUSEPORT) with every other mDNS peer of the host.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tandem::mdns {

constexpr std::uint16_t kMdnsPort = 5353;

struct Link {
    unsigned index = 0;  // the interface index
    std::string name;
    bool v6 = false;
    std::vector<asio::ip::address> addresses;  // the interface's own, of both families
};

// The interfaces that are up, with carrier, and multicast-capable, with their addresses.
struct Interface {
    unsigned index = 0;
    std::string name;
    std::vector<asio::ip::address> addresses;
};
std::vector<Interface> multicastInterfaces();
// The links that open() would use now: each interface and family with an
// address and a route to the group. The same list twice means nothing changed.
std::vector<Link> usableLinks();
bool operator==(const Link& a, const Link& b);

class Transport : public std::enable_shared_from_this<Transport> {
public:
    using Packet = std::shared_ptr<const std::vector<std::uint8_t>>;
    using Receive = std::function<void(const std::uint8_t* data, std::size_t size,
                                       const asio::ip::udp::endpoint& from, const Link& link)>;

    // Opens and joins on every usable interface; null when there is none.
    // Call before the I/O thread touches it; the rest runs on the I/O thread.
    static std::shared_ptr<Transport> open(asio::io_context& io, Receive receive);
    ~Transport();

    void start();
    void close();
    const std::vector<Link>& links() const { return links_; }
    // Whether no other socket of this host had port 5353 when it opened. A
    // unicast reply reaches only one of the sockets that share the port
    // (RFC 6762 15.1), so only then is it sure to reach this one.
    bool alone() const { return alone_; }

    // Sends to the group on link `link`; `sent` runs when the send is done (ok or not).
    void multicast(std::size_t link, Packet packet, std::function<void()> sent = {});
    void unicast(std::size_t link, const asio::ip::udp::endpoint& to, Packet packet);
    // Sends to the group on link `link` from a port of its own instead of
    // 5353 (RFC 6762 5.1, a one-shot query): responders answer such a query
    // at once, by unicast to that port, which no other socket of the host
    // shares. The answers come to `receive` like the rest.
    void oneShot(std::size_t link, Packet packet);

private:
    struct Socket;
    explicit Transport(asio::io_context& io, Receive receive);
    void receive(std::vector<std::unique_ptr<Socket>>& sockets, std::size_t i);

    asio::io_context& io_;
    Receive receive_;
    std::vector<Link> links_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::unique_ptr<Socket>> oneShotSockets_;  // by link, opened on first use
    bool closed_ = false;
    bool alone_ = false;
};

}  // namespace tandem::mdns
