// The records that one DNS-SD responder owns, and the pure decisions about
// them: what answers a query, whether a response contradicts them, who wins
// when two hosts probe for the same name (RFC 6762 6, 7.1, 8.2, 9).
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "mdns/dns_message.hpp"

namespace tandem::mdns {

struct ResponderConfig {
    std::string instance;  // the instance label, e.g. the device id
    std::string host;      // the host label, without ".local"
    std::uint16_t port = 0;
    std::vector<std::string> txt;       // text items as they go on the wire
    std::vector<std::string> subtypes;  // labels of <sub>._sub._tandem._tcp.local
    std::vector<asio::ip::address> addresses;  // empty: the addresses of each interface...
    bool ipv4 = true, ipv6 = true;             // ...of these families
};

// RFC 6762 10: host-related records live 120 s, the others 75 minutes.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;

class Zone {
public:
    explicit Zone(ResponderConfig config);

    const Name& instanceName() const { return instance_; }
    const Name& hostName() const { return host_; }

    // Every record, as announced on an interface whose own addresses are
    // `linkAddresses`; unique records carry the cache-flush bit.
    std::vector<dns::Record> records(const std::vector<asio::ip::address>& linkAddresses) const;

    struct Answer {
        std::vector<dns::Record> answers;
        std::vector<dns::Record> additionals;
        bool shared = false;  // some answer is a shared record: reply after a random delay
        bool probe = false;   // the query was a probe: reply at once
    };
    // What to send for `query` (known answers already taken out).
    Answer answer(const dns::Message& query, const std::vector<asio::ip::address>& linkAddresses) const;

    // A probe for the instance and host names (RFC 6762 8.1). It asks for
    // unicast answers only where they surely reach the prober: when no other
    // socket of its host shares port 5353 (RFC 6762 15.1).
    dns::Message probe(const std::vector<asio::ip::address>& linkAddresses, bool unicastAnswers = true) const;

    enum Names : unsigned { kNone = 0, kInstance = 1, kHost = 2 };
    // Which of our unique names `response` claims with data that none of
    // `ours` has (goodbyes aside).
    unsigned conflicts(const dns::Message& response, const std::vector<dns::Record>& ours) const;
    // Which of our names we lose to a simultaneous probe `query` (RFC 6762 8.2).
    unsigned lostTiebreak(const dns::Message& query, const std::vector<asio::ip::address>& linkAddresses) const;

    // The next candidate names: "D (2)", "D (3)"... and "h-2", "h-3"...
    void renameInstance();
    void renameHost();

private:
    std::vector<dns::Record> addressRecords(const std::vector<asio::ip::address>& linkAddresses) const;
    std::vector<dns::Record> uniqueFor(const Name& name, const std::vector<asio::ip::address>& linkAddresses) const;

    ResponderConfig config_;
    Name instance_;
    Name host_;
    int instanceRenames_ = 1;
    int hostRenames_ = 1;
};

// The label `text` cut to at most 63 bytes without splitting a UTF-8 character.
std::string fitLabel(const std::string& text, std::size_t max = kMaxLabel);

}  // namespace tandem::mdns
