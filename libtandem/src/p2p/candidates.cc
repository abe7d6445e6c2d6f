/*
 * Gathers the endpoints this host can offer for a direct connection, filters those a peer offers,
 * and converts observed addresses to and from text. Both lists are built through addOnce, which
 * applies the size limit and drops repeats, so the order of adding decides what is kept. The
 * host's interfaces are read afresh on every use, so a changed network is seen without any cache
 * to refresh.
 */
#include "p2p/candidates.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "relay_protocol/host_port.hpp"
#include "wire/punch.hpp"

namespace tandem::p2p {

namespace {

// One address of an interface, not a whole interface: one with three addresses gives three of
// these.
struct Interface {
    asio::ip::address address;
    std::optional<asio::ip::address_v4> broadcast;
    bool loopback = false;
};

std::vector<Interface> interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        Interface f;
        f.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            f.address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
            // The flag is tested first because the broadcast field shares its storage with a
            // point-to-point link's peer address.
            if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
                i->ifa_broadaddr->sa_family == AF_INET) {
                const auto* b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
                f.broadcast = asio::ip::address_v4(ntohl(b->sin_addr.s_addr));
            }
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, b.begin());
            f.address = asio::ip::address_v6(b, in6->sin6_scope_id);
        } else {
            continue;
        }
        out.push_back(f);
    }
    freeifaddrs(list);
    return out;
}

// Past the limit, further endpoints are silently dropped, so callers add the most important first.
void addOnce(std::vector<asio::ip::tcp::endpoint>& list, const asio::ip::tcp::endpoint& e) {
    if (list.size() >= wire::kMaxPunchCandidates) return;
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

}  // namespace

std::vector<asio::ip::tcp::endpoint> ownCandidates(const std::optional<asio::ip::tcp::endpoint>& observed,
                                                   unsigned short port) {
    std::vector<asio::ip::tcp::endpoint> out;
    // Added before the interface addresses so that the limit cannot push it out.
    if (observed && observed->port() != 0) addOnce(out, *observed);
    // With no observed address this is false, and only IPv4 addresses are offered.
    const bool v6 = observed && observed->address().is_v6();
    for (const auto& i : interfaces()) {
        if (i.loopback || i.address.is_v6() != v6) continue;
        // A link-local IPv6 address needs a scope the peer cannot know.
        if (i.address.is_v6() && i.address.to_v6().is_link_local()) continue;
        addOnce(out, {i.address, port});
    }
    return out;
}

bool dialable(const asio::ip::tcp::endpoint& candidate) {
    const auto& a = candidate.address();
    if (candidate.port() == 0 || a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped())
            return dialable({asio::ip::make_address_v4(asio::ip::v4_mapped, v6), candidate.port()});
        return true;
    }
    const auto v4 = a.to_v4();
    if (v4 == asio::ip::address_v4::broadcast()) return false;
    // 0.0.0.0/8 reaches this host too.
    if ((v4.to_uint() >> 24) == 0) return false;
    for (const auto& i : interfaces())
        if (i.broadcast && *i.broadcast == v4) return false;
    return true;
}

std::vector<asio::ip::tcp::endpoint> dialableOf(const std::vector<asio::ip::tcp::endpoint>& offered) {
    std::vector<asio::ip::tcp::endpoint> out;
    // Filtered before being added, so refused endpoints do not use up the limit.
    for (const auto& e : offered)
        if (dialable(e)) addOnce(out, e);
    return out;
}

std::optional<asio::ip::tcp::endpoint> parseObserved(const std::string& text) {
    auto hp = relay::parseHostPort(text);
    if (!hp) return std::nullopt;
    std::error_code ec;
    const auto address = asio::ip::make_address(hp->host, ec);
    if (ec) return std::nullopt;  // an address, never a name to resolve
    return asio::ip::tcp::endpoint(address, hp->port);
}

// Only a missing local endpoint gives no origin. Text that does not parse leaves the observed part
// empty, and the origin is still returned.
std::optional<PunchOrigin> originOf(const asio::ip::tcp::socket& socket, const std::string& observed) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return PunchOrigin{local, parseObserved(observed)};
}

std::string formatObserved(const asio::ip::tcp::endpoint& endpoint) {
    const auto& a = endpoint.address();
    // The brackets separate the address's own colons from the port's: ::1 with port 80 gives
    // "[::1]:80".
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(endpoint.port());
    return a.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace tandem::p2p
