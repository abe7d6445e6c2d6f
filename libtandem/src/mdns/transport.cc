/*
 * Finds the interfaces that can carry mDNS multicast and runs one UDP socket per interface and
 * address family on them. open builds the sockets, start arms a receive on each, and every
 * completed receive hands its packet to the callback and arms the next. Links, main sockets and
 * one-shot sockets are parallel vectors, so one index names the same link in each. Pending
 * operations hold a shared pointer to the transport, so it lives until close cancels the receives.
 * There is no locking: after open, calls belong on the I/O thread.
 */
#include "mdns/transport.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace tandem::mdns {

namespace {

const asio::ip::address_v4 kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroupV6 = asio::ip::make_address_v6("ff02::fb");
constexpr std::size_t kBuffer = 65536;

bool setInt(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Whether the kernel can route a datagram to the group out of interface
// `index`: a connect on a throwaway socket does the route lookup and sends nothing.
bool canReachGroup(bool v6, unsigned index) {
    // The context is never run; asio only needs one to construct a socket, and the calls below are
    // synchronous.
    asio::io_context io;
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) return false;
    const int fd = s.native_handle();
    if (v6) {
        if (!setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index))) return false;
        auto group = kGroupV6;
        // A link-local group address is ambiguous without a scope, so the interface index goes
        // into the address too.
        group.scope_id(index);
        s.connect(asio::ip::udp::endpoint(group, kMdnsPort), ec);
    } else {
        ip_mreqn m{};
        m.imr_ifindex = static_cast<int>(index);
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return false;
        s.connect(asio::ip::udp::endpoint(kGroupV4, kMdnsPort), ec);
    }
    return !ec;
}

// RFC 6762 15.1: a bind without address or port reuse fails while any other
// socket has the port.
bool portFree(bool v6) {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    // A family the host cannot open counts as free, since no other socket can hold its port; a
    // host without IPv6 can still be alone.
    if (ec) return true;
    // Keeps this probe to IPv6, so that an IPv4 socket on the port does not make the bind fail.
    if (v6) s.set_option(asio::ip::v6_only(true), ec);
    s.bind(asio::ip::udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::address(asio::ip::address_v4::any()),
                                   kMdnsPort),
           ec);
    return !ec;
}

// Room for the answers of a whole LAN arriving at once: a one-shot query
// is answered by every responder without delay. Forced where the process may
// (past the system's rmem_max), else as much as the system allows.
void growReceiveBuffer(int fd) {
    // 4 << 20 is 4194304 bytes, 4 MiB.
    constexpr int kWanted = 4 << 20;
    if (!setInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, kWanted)) setInt(fd, SOL_SOCKET, SO_RCVBUF, kWanted);
}

// Where multicast from `fd` leaves: interface `link`, hop limit 255, looped
// back to this host's other sockets.
bool sendsOn(int fd, const Link& link) {
    // The hop limits are set for unicast as well as multicast, because unicast sends go out of the
    // same sockets.
    const int index = static_cast<int>(link.index);
    if (link.v6)
        return setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, index) && setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255) &&
               setInt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255) && setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    ip_mreqn out{};
    out.imr_ifindex = index;
    // The source address: without one, loopback's host-scoped address is
    // passed over and packets leave from 0.0.0.0.
    for (const auto& a : link.addresses)
        if (a.is_v4()) {
            out.imr_address.s_addr = htonl(a.to_v4().to_uint());
            break;
        }
    return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 &&
           setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255) && setInt(fd, IPPROTO_IP, IP_TTL, 255) &&
           setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
}

}  // namespace

std::vector<Interface> multicastInterfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // getifaddrs gives one entry per address, so entries of the same name are merged here. The map
    // also orders interfaces by name, which keeps two lists comparable whatever order the system
    // reports them in.
    std::map<std::string, Interface> byName;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Without carrier (IFF_RUNNING) nothing gets through; when it comes
        // back the list changes, which is what tells a responder to announce again.
        if (!i->ifa_name || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) ||
            !(i->ifa_flags & IFF_MULTICAST))
            continue;
        Interface& itf = byName[i->ifa_name];
        itf.name = i->ifa_name;
        itf.index = ::if_nametoindex(i->ifa_name);
        // The interface is already recorded at this point; an entry without an address just adds
        // none.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            itf.addresses.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            for (std::size_t k = 0; k < 16; ++k) b[k] = sin6->sin6_addr.s6_addr[k];
            asio::ip::address_v6 a(b);
            // The scope ties a link-local address to its interface; the same fe80:: address may
            // exist on several.
            if (a.is_link_local()) a.scope_id(itf.index);
            itf.addresses.push_back(a);
        }
    }
    ::freeifaddrs(list);
    // if_nametoindex gives 0 when the interface vanished after the list was taken; such a one is
    // left out.
    for (auto& [name, itf] : byName)
        if (itf.index) out.push_back(std::move(itf));
    return out;
}

std::vector<Link> usableLinks() {
    std::vector<Link> out;
    for (const auto& itf : multicastInterfaces()) {
        // An interface yields up to two links, IPv4 first. One with only an IPv4 address and a
        // route to that group yields one.
        for (bool v6 : {false, true}) {
            bool hasFamily = false;
            for (const auto& a : itf.addresses) hasFamily = hasFamily || a.is_v6() == v6;
            if (!hasFamily || !canReachGroup(v6, itf.index)) continue;  // quietly: not on this interface
            Link link;
            link.index = itf.index;
            link.name = itf.name;
            link.v6 = v6;
            link.addresses = itf.addresses;
            out.push_back(std::move(link));
        }
    }
    return out;
}

// Addresses count too, so a changed address makes a link differ even when its interface and family
// stay the same.
bool operator==(const Link& a, const Link& b) {
    return a.index == b.index && a.v6 == b.v6 && a.name == b.name && a.addresses == b.addresses;
}

// A socket with the state its pending receive writes into. asio keeps references to `from` and
// `buffer`, so both must stay in place until the handler runs; holding each Socket by unique_ptr
// keeps them fixed when the vector grows. The buffer is larger than any UDP payload, so no
// datagram is cut short.
struct Transport::Socket {
    explicit Socket(asio::io_context& io) : socket(io), buffer(kBuffer) {}
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint group;
    asio::ip::udp::endpoint from;
    std::vector<std::uint8_t> buffer;
};

Transport::Transport(asio::io_context& io, Receive receive) : io_(io), receive_(std::move(receive)) {}

// Defined here because destroying the socket vectors needs the full Socket type, which the header
// only declares.
Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::open(asio::io_context& io, Receive receive) {
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<Transport> t(new Transport(io, std::move(receive)));
    // Must come before the loop below: once this transport has bound its own sockets, the probe
    // would find the port taken by them.
    t->alone_ = portFree(false) && portFree(true);
    for (auto& link : usableLinks()) {
        const bool v6 = link.v6;
        auto sock = std::make_unique<Socket>(io);
        auto& s = sock->socket;
        std::error_code ec;
        s.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
        if (ec) continue;
        const int fd = s.native_handle();
        const unsigned index = link.index;
        // Collects the outcome of the required steps. A link that fails one is skipped and its
        // socket closes with `sock`, while the other links still open.
        bool ok = true;
        // Both reuse options have to be set before the bind, or it fails when another mDNS peer of
        // the host has the port.
        s.set_option(asio::socket_base::reuse_address(true), ec);
        ok = ok && !ec && setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
        growReceiveBuffer(fd);  // best effort: bursts of announcements
        if (v6) {
            s.set_option(asio::ip::v6_only(true), ec);
            // Linux by default delivers multicast for groups joined by any socket of the host to a
            // socket bound to the wildcard address. Turning this off leaves only this socket's own
            // membership, which is what lets a socket stand for one interface. The IPv4 branch
            // does the same.
            ok = ok && !ec && setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
            s.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), kMdnsPort), ec);
            ok = ok && !ec;
            ipv6_mreq m{};
            const auto g = kGroupV6.to_bytes();
            for (std::size_t k = 0; k < 16; ++k) m.ipv6mr_multiaddr.s6_addr[k] = g[k];
            // Joins on this interface only; an index of 0 would let the kernel choose one.
            m.ipv6mr_interface = index;
            ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) == 0;
            auto group = kGroupV6;
            group.scope_id(index);
            sock->group = asio::ip::udp::endpoint(group, kMdnsPort);
        } else {
            ok = ok && setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
            s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
            ok = ok && !ec;
            ip_mreqn m{};
            m.imr_multiaddr.s_addr = htonl(kGroupV4.to_uint());
            m.imr_ifindex = static_cast<int>(index);
            ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
            sock->group = asio::ip::udp::endpoint(kGroupV4, kMdnsPort);
        }
        ok = ok && sendsOn(fd, link);
        if (!ok) continue;
        // Both lists grow together and only on full success, so links_[i] always describes
        // sockets_[i]. `link` is moved from here and must not be used afterwards.
        t->links_.push_back(std::move(link));
        t->sockets_.push_back(std::move(sock));
    }
    if (t->sockets_.empty()) return nullptr;
    // One empty slot per link, which oneShot fills on first use.
    t->oneShotSockets_.resize(t->sockets_.size());
    return t;
}

void Transport::start() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) receive(sockets_, i);
}

// Keeps one receive outstanding on socket `i` of the given list. The handler may hold `sockets` by
// reference because it is a member of the transport that `self` keeps alive.
void Transport::receive(std::vector<std::unique_ptr<Socket>>& sockets, std::size_t i) {
    if (closed_) return;
    Socket& s = *sockets[i];
    s.socket.async_receive_from(asio::buffer(s.buffer), s.from,
                                [self = shared_from_this(), &sockets, &s, i](const std::error_code& ec, std::size_t n) {
                                    // The flag is checked as well as the error, since a receive
                                    // that completed before close may have its handler still
                                    // queued with a success code.
                                    if (self->closed_ || ec == asio::error::operation_aborted ||
                                        ec == asio::error::bad_descriptor)
                                        return;
                                    // On any other error nothing is delivered, but the loop goes
                                    // on.
                                    if (!ec) self->receive_(s.buffer.data(), n, s.from, self->links_[i]);
                                    // Armed only after the callback returns, because the next
                                    // datagram overwrites the same buffer. The callback must copy
                                    // whatever it wants to keep. If it called close, this call
                                    // returns at once.
                                    self->receive(sockets, i);
                                });
}

// Closing makes the pending receives complete with operation_aborted, which releases their hold on
// the transport. The Socket objects stay in the vectors, as those handlers still refer to them.
void Transport::close() {
    if (closed_) return;
    closed_ = true;
    for (auto* list : {&sockets_, &oneShotSockets_})
        for (auto& s : *list) {
            std::error_code ec;
            if (s) s->socket.close(ec);
        }
}

void Transport::multicast(std::size_t link, Packet packet, std::function<void()> sent) {
    if (closed_ || link >= sockets_.size()) {
        // Posted rather than called, so that `sent` does not run inside the caller's own call to
        // multicast, even when there is nothing to send on.
        if (sent) asio::post(io_, std::move(sent));
        return;
    }
    Socket& s = *sockets_[link];
    // asio does not copy the bytes; capturing `packet` keeps them alive until the send completes.
    s.socket.async_send_to(asio::buffer(*packet), s.group,
                           [self = shared_from_this(), packet, sent = std::move(sent)](const std::error_code&,
                                                                                       std::size_t) {
                               if (sent) sent();
                           });
}

// Sends from the link's port 5353 socket. Nothing reports a failure, and a closed transport or
// unknown link drops the packet.
void Transport::unicast(std::size_t link, const asio::ip::udp::endpoint& to, Packet packet) {
    if (closed_ || link >= sockets_.size()) return;
    sockets_[link]->socket.async_send_to(asio::buffer(*packet), to,
                                         [self = shared_from_this(), packet](const std::error_code&, std::size_t) {});
}

void Transport::oneShot(std::size_t link, Packet packet) {
    if (closed_ || link >= sockets_.size()) return;
    auto& slot = oneShotSockets_[link];
    // Opened once per link and then reused, so later queries leave from the same port. If any step
    // below fails, the slot stays empty and the next call tries afresh.
    if (!slot) {
        const Link& l = links_[link];
        auto sock = std::make_unique<Socket>(io_);
        std::error_code ec;
        sock->socket.open(l.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
        if (ec) return;
        const int fd = sock->socket.native_handle();
        if (l.v6) sock->socket.set_option(asio::ip::v6_only(true), ec);
        // Port 0 asks the system for an unused port, so no reuse option is needed.
        sock->socket.bind(asio::ip::udp::endpoint(l.v6 ? asio::ip::address(asio::ip::address_v6::any())
                                                        : asio::ip::address(asio::ip::address_v4::any()),
                                                   0),
                          ec);
        if (ec || !sendsOn(fd, l)) return;
        growReceiveBuffer(fd);
        sock->group = sockets_[link]->group;
        // The slot must be filled before receive, which looks the socket up by its index in the
        // list.
        slot = std::move(sock);
        receive(oneShotSockets_, link);
    }
    slot->socket.async_send_to(asio::buffer(*packet), slot->group,
                               [self = shared_from_this(), packet](const std::error_code&, std::size_t) {});
}

}  // namespace tandem::mdns
