// A responder's records and its decisions: answers, known-answer
// suppression, conflicts and the simultaneous-probe tiebreak.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns/service_cache.hpp"
#include "daemon_support/mdns/zone.hpp"

namespace {

using namespace tandem::mdns;

ResponderConfig config(const std::string& product = "p1") {
    ResponderConfig c;
    c.instance = "d1";
    c.host = "d1-tandem";
    c.port = 5592;
    c.txt = {"productid=" + product, "deviceid=d1"};
    c.subtypes = {"kitchen"};
    c.addresses = {asio::ip::make_address("127.0.0.2")};
    return c;
}
const std::vector<asio::ip::address> kLink = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};

dns::Message query(const Name& name, std::uint16_t type) {
    dns::Message m;
    dns::Question q;
    q.name = name;
    q.type = type;
    m.questions.push_back(q);
    return m;
}
std::vector<std::string> describe(const std::vector<dns::Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name.text() + "/" + std::to_string(r.type));
    return out;
}

TEST(MdnsZone, PointerQueriesGetThePointerAndEverythingBehindIt) {
    Zone zone(config());
    for (const auto& name : {serviceType(), browseName("kitchen")}) {
        auto a = zone.answer(query(name, dns::PTR), kLink);
        ASSERT_EQ(1u, a.answers.size()) << name.text();
        EXPECT_EQ(zone.instanceName(), a.answers[0].target);
        EXPECT_FALSE(a.answers[0].cacheFlush);
        EXPECT_TRUE(a.shared);
        EXPECT_EQ((std::vector<std::string>{"d1._tandem._tcp.local/33", "d1._tandem._tcp.local/16",
                                            "d1-tandem.local/1"}),
                  describe(a.additionals));
    }
    EXPECT_TRUE(zone.answer(query(browseName("hall"), dns::PTR), kLink).answers.empty());
    EXPECT_TRUE(zone.answer(query(Name::fromDotted("_http._tcp.local"), dns::PTR), kLink).answers.empty());
    auto types = zone.answer(query(Name::fromDotted("_services._dns-sd._udp.local"), dns::PTR), kLink);
    ASSERT_EQ(1u, types.answers.size());
    EXPECT_EQ(serviceType(), types.answers[0].target);
}

TEST(MdnsZone, UniqueRecordsByNameAndType) {
    Zone zone(config());
    auto any = zone.answer(query(zone.instanceName(), dns::ANY), kLink);
    EXPECT_EQ((std::vector<std::string>{"d1._tandem._tcp.local/33", "d1._tandem._tcp.local/16"}), describe(any.answers));
    EXPECT_FALSE(any.shared);
    EXPECT_EQ(std::vector<std::string>{"d1-tandem.local/1"}, describe(any.additionals));
    auto host = zone.answer(query(Name::fromDotted("D1-TANDEM.local"), dns::A), kLink);  // any case
    ASSERT_EQ(1u, host.answers.size());
    EXPECT_EQ("127.0.0.2", host.answers[0].address.to_string());
    EXPECT_TRUE(host.answers[0].cacheFlush);
    EXPECT_TRUE(zone.answer(query(zone.hostName(), dns::AAAA), kLink).answers.empty());

    // Without a fixed address, the interface's own are announced.
    auto c = config();
    c.addresses.clear();
    Zone wild(c);
    auto both = wild.answer(query(wild.hostName(), dns::ANY), kLink);
    EXPECT_EQ((std::vector<std::string>{"d1-tandem.local/1", "d1-tandem.local/28"}), describe(both.answers));
    c.ipv6 = false;  // listening on IPv4 only
    Zone v4(c);
    EXPECT_EQ(std::vector<std::string>{"d1-tandem.local/1"}, describe(v4.answer(query(v4.hostName(), dns::ANY), kLink).answers));
}

TEST(MdnsZone, KnownAnswersWithHalfTheTtlSuppressOurs) {
    Zone zone(config());
    auto q = query(serviceType(), dns::PTR);
    dns::Record known = zone.answer(q, kLink).answers[0];
    known.ttl = kOtherTtl / 2;
    q.answers = {known};
    EXPECT_TRUE(zone.answer(q, kLink).answers.empty());
    q.answers[0].ttl = kOtherTtl / 2 - 1;
    EXPECT_EQ(1u, zone.answer(q, kLink).answers.size());
    q.answers[0].target = serviceType().child("other");
    q.answers[0].ttl = kOtherTtl;
    EXPECT_EQ(1u, zone.answer(q, kLink).answers.size());
}

TEST(MdnsZone, ConflictsAreOtherDataForOurUniqueNames) {
    Zone zone(config());
    const auto ours = zone.records(kLink);
    dns::Message m;
    m.flags = dns::kFlagResponse;
    m.answers = ours;
    EXPECT_EQ(Zone::kNone, zone.conflicts(m, ours));  // our own announcement

    auto edited = [&](std::uint16_t type, auto edit) {
        dns::Message r;
        r.flags = dns::kFlagResponse;
        for (auto rec : ours)
            if (rec.type == type) {
                edit(rec);
                r.answers.push_back(rec);
            }
        return zone.conflicts(r, ours);
    };
    EXPECT_EQ(Zone::kInstance, edited(dns::SRV, [](dns::Record& r) { r.port = 1; }));
    EXPECT_EQ(Zone::kInstance, edited(dns::TXT, [](dns::Record& r) { r.txt = {"productid=p2"}; }));
    EXPECT_EQ(Zone::kHost, edited(dns::A, [](dns::Record& r) { r.address = asio::ip::make_address("127.0.0.3"); }));
    EXPECT_EQ(Zone::kNone, edited(dns::SRV, [](dns::Record& r) {
                  r.port = 1;
                  r.ttl = 0;  // a goodbye claims nothing
              }));
    EXPECT_EQ(Zone::kNone, edited(dns::PTR, [](dns::Record& r) { r.target = serviceType().child("x"); }));
}

TEST(MdnsZone, SimultaneousProbesAreWonByTheGreaterData) {
    Zone p1(config("p1")), p2(config("p2"));
    const auto probe1 = p1.probe(kLink), probe2 = p2.probe(kLink);
    EXPECT_EQ(2u, probe1.questions.size());
    EXPECT_TRUE(probe1.questions[0].unicastResponse);
    EXPECT_EQ(Zone::kInstance, p1.lostTiebreak(probe2, kLink));
    EXPECT_EQ(Zone::kNone, p2.lostTiebreak(probe1, kLink));
    EXPECT_EQ(Zone::kNone, p1.lostTiebreak(probe1, kLink));  // our own probe, looped back

    auto other = config("p1");
    other.addresses = {asio::ip::make_address("127.0.0.3")};
    Zone p3(other);
    EXPECT_EQ(Zone::kHost, p1.lostTiebreak(p3.probe(kLink), kLink));
    EXPECT_EQ(Zone::kNone, p3.lostTiebreak(probe1, kLink));
}

TEST(MdnsZone, RenamesStayWithinALabel) {
    Zone zone(config());
    zone.renameInstance();
    zone.renameHost();
    EXPECT_EQ("d1 (2)._tandem._tcp.local", zone.instanceName().text());
    EXPECT_EQ("d1-tandem-2.local", zone.hostName().text());
    zone.renameInstance();
    EXPECT_EQ("d1 (3)._tandem._tcp.local", zone.instanceName().text());

    auto c = config();
    c.instance = std::string(62, 'x') + "\xC3\xA9";  // 64 bytes, ending in a two-byte character
    Zone longer(c);
    EXPECT_EQ(62u, longer.instanceName().labels[0].size());  // not split in the middle
    longer.renameInstance();
    EXPECT_EQ(63u, longer.instanceName().labels[0].size());
    EXPECT_TRUE(longer.instanceName().valid());
}

}  // namespace
