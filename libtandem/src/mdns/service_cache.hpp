// What a browser knows about the services it has heard of: the records of
// each service (PTR, SRV, TXT and the addresses of its host) assembled from
// as many packets as they come in, aged by their TTLs, and turned into Add,
// Update and Remove events. Pure: time comes in as an argument and the
// questions to send go out as values, so the browser is only the sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mdns/browser.hpp"
#include "mdns/dns_message.hpp"

namespace tandem::mdns {

// _tandem._tcp.local
const Name& serviceType();
// The name to browse: the service type, or <subtype>._sub.<service type>.
Name browseName(const std::string& subtype);

class ServiceCache {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // Bounds that keep a flood of records from growing memory without end.
    struct Limits {
        std::size_t services = 16384;
        std::size_t addressesPerHost = 16;
        std::size_t textBytes = 16u << 20;  // all TXT data held, together
    };
    struct Event {
        Action action;
        ServiceInfo info;
    };

    explicit ServiceCache(const std::string& subtype);
    ServiceCache(const std::string& subtype, Limits limits);

    const Name& browsing() const { return browse_; }

    // Takes the records of one response that came in on interface `scope`.
    void takeResponse(const dns::Message& response, unsigned scope, TimePoint now, std::vector<Event>& events);
    // Drops what has expired, and asks for what is missing or about to expire.
    void tick(TimePoint now, std::vector<Event>& events, std::vector<dns::Question>& questions);
    // When tick has something to do next; TimePoint::max() for never.
    TimePoint nextDeadline() const { return deadline_; }
    // The browse name's PTR records with more than half their TTL left, for
    // known-answer suppression (RFC 6762 7.1); at most `max` of them.
    std::vector<dns::Record> knownAnswers(TimePoint now, std::size_t max) const;

    std::size_t serviceCount() const { return services_.size(); }
    std::size_t hostCount() const { return hosts_.size(); }

    // Early work is fine: tick does what falls due within this much.
    static constexpr std::chrono::milliseconds kSlack{50};

private:
    struct Ttl {
        TimePoint received;
        TimePoint expiry;
        TimePoint refresh = TimePoint::max();  // when to ask again before it expires
        std::uint32_t ttl = 0;
        int step = 0;  // refresh queries asked so far (RFC 6762 5.2: at 80, 85, 90, 95%)
    };
    struct Service {
        Name instance;
        bool hasPtr = false, hasSrv = false, hasTxt = false;
        Ttl ptr, srv, txt;
        Name host;
        std::string hostKey;
        std::uint16_t port = 0;
        std::vector<std::string> txtItems;
        std::size_t txtBytes = 0;
        bool reported = false;
        ServiceInfo last;
        TimePoint followUp = TimePoint::max();
        int followUps = 0;
    };
    struct Address {
        asio::ip::address address;
        unsigned scope = 0;
        Ttl ttl;
    };
    struct Host {
        Name name;
        std::vector<Address> addresses;
        std::set<std::string> users;  // keys of the services whose SRV names it
    };

    Ttl fresh(std::uint32_t ttl, TimePoint now);
    void advanceRefresh(Ttl& t);
    void schedule(TimePoint t);
    Service* service(const Name& instance, bool create);
    void setHost(const std::string& key, Service& s, const Name& host);
    void dropHostUse(const std::string& key, Service& s);
    void takeAddress(Host& host, const dns::Record& r, unsigned scope, TimePoint now);
    void evaluate(Service& s, TimePoint now, std::vector<Event>& events);
    bool lacksAddress(const Service& s) const;
    bool complete(const Service& s, ServiceInfo& info) const;
    void recomputeDeadline();
    // Turns one instance's event into the event of its ids (see Browser).
    void report(Action action, const std::string& key, ServiceInfo info, std::vector<Event>& events);

    Name browse_;
    Limits limits_;
    std::unordered_map<std::string, Service> services_;
    std::unordered_map<std::string, Host> hosts_;
    // The reported instances of each (product id, device id), by instance key.
    std::map<std::pair<std::string, std::string>, std::map<std::string, ServiceInfo>> identities_;
    std::size_t textBytes_ = 0;
    TimePoint deadline_ = TimePoint::max();
    std::minstd_rand rng_;
};

}  // namespace tandem::mdns
