// DNS messages as mDNS uses them (RFC 1035, RFC 6762): pure parse and build.
// The parser trusts nothing: every read is bounds-checked and a malformed
// message is rejected whole.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns_name.hpp"

namespace tandem::mdns::dns {

enum Type : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, NSEC = 47, ANY = 255 };
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassAny = 255;
// The top bit of the class: cache flush in records, unicast response in questions.
constexpr std::uint16_t kClassTopBit = 0x8000;

constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagAuthoritative = 0x0400;
constexpr std::uint16_t kFlagTruncated = 0x0200;

// The largest message we accept or build (one UDP datagram).
constexpr std::size_t kMaxMessage = 65535;

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t qclass = kClassIn;
    bool unicastResponse = false;
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t rclass = kClassIn;
    bool cacheFlush = false;
    std::uint32_t ttl = 0;
    // The data, by type:
    Name target;                                               // PTR, SRV
    std::uint16_t priority = 0, weight = 0, port = 0;          // SRV
    std::vector<std::string> txt;                              // TXT
    asio::ip::address address;                                 // A, AAAA
    std::vector<std::uint8_t> rdata;                           // any other type, as it came
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool response() const { return (flags & kFlagResponse) != 0; }
    bool truncated() const { return (flags & kFlagTruncated) != 0; }
};

// Null when the bytes are not a well-formed message; `why` then says what broke.
std::optional<Message> parse(const std::uint8_t* data, std::size_t size, std::string* why = nullptr);

// The wire form, with name compression; null when a name, text item or the
// whole message is out of bounds.
std::optional<std::vector<std::uint8_t>> build(const Message& message);

// The record's data in uncompressed wire form (for comparisons).
std::vector<std::uint8_t> rdataOf(const Record& record);
// Same name, type, class and data (the TTL and cache-flush bit aside).
bool sameRecord(const Record& a, const Record& b);

}  // namespace tandem::mdns::dns
