// The browser's service cache: records from any number of packets become
// Add, Update and Remove events, aged by their TTLs, within its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns/service_cache.hpp"
#include "mdns/shared_cache.hpp"

namespace {

using namespace tandem::mdns;
using Clock = ServiceCache::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Feeds hand-built DNS records to a service cache and checks the events and follow-up questions
// that come back. Nothing sleeps: the fixture holds a time value that it passes to the cache, and
// moving that value forward before a tick makes records age, refresh and expire. Events pile up
// over successive calls until a test clears them, so a test either clears them or expects the
// whole history. The last test drives the shared cache directly with finished service
// descriptions, again with times passed in.
const Name kInstance = serviceType().child("d1");
const Name kHost = Name::fromDotted("d1-tandem.local");

// The pointer leads from the browsed type to one instance. It leaves cacheFlush unset because in
// mDNS many instances share this name, so one pointer must not displace the others. A TTL of 0
// makes it a goodbye.
dns::Record ptr(std::uint32_t ttl = 4500, const Name& from = serviceType(), const Name& to = kInstance) {
    dns::Record r;
    r.name = from;
    r.type = dns::PTR;
    r.ttl = ttl;
    r.target = to;
    return r;
}
// The target is what ties an instance to its host: the cache learns from it which addresses belong
// to the service. The short default of 120 seconds makes this record expire long before the
// pointer's 4500.
dns::Record srv(std::uint32_t ttl = 120, const Name& instance = kInstance, const Name& host = kHost) {
    dns::Record r;
    r.name = instance;
    r.type = dns::SRV;
    r.cacheFlush = true;
    r.ttl = ttl;
    r.port = 5592;
    r.target = host;
    return r;
}
// Items are raw "key=value" strings in the order they would be sent. The default order differs
// from the sorted keys the tests expect in txtJson.
dns::Record txt(std::vector<std::string> items = {"productid=p1", "deviceid=d1", "device_name=Kitchen"},
                std::uint32_t ttl = 4500, const Name& instance = kInstance) {
    dns::Record r;
    r.name = instance;
    r.type = dns::TXT;
    r.cacheFlush = true;
    r.ttl = ttl;
    r.txt = std::move(items);
    return r;
}
// With `flush` false the address joins those the host already has; with true it announces itself
// as the full set and older ones are due to go.
dns::Record a(const char* address = "127.0.0.2", std::uint32_t ttl = 120, bool flush = true,
              const Name& host = kHost) {
    dns::Record r;
    r.name = host;
    r.type = dns::A;
    r.cacheFlush = flush;
    r.ttl = ttl;
    r.address = asio::ip::make_address(address);
    return r;
}

// GoogleTest builds a new fixture for each TEST_F, so every test begins with an empty cache and no
// events. Tests that need other limits or a subtype make a cache of their own and reuse `now` and
// `events`.
struct MdnsCache : ::testing::Test {
    ServiceCache cache{""};
    Clock::time_point now = Clock::now();
    std::vector<ServiceCache::Event> events;
    std::vector<dns::Question> questions;

    // Delivers one packet at the present `now` and does not tick. What depends on time passing,
    // such as the end of a goodbye's grace second, shows up after advance().
    void take(std::vector<dns::Record> answers, std::vector<dns::Record> additionals = {}) {
        dns::Message m;
        // Without this flag the cache ignores the message altogether, as QueriesAreNotResponses
        // checks.
        m.flags = dns::kFlagResponse;
        m.answers = std::move(answers);
        m.additionals = std::move(additionals);
        cache.takeResponse(m, 1, now, events);
    }
    // Jumps to the new time and ticks once there, not once for each deadline passed on the way.
    // Questions are cleared first, so asked() speaks of this tick alone; events are kept.
    void advance(Clock::duration d) {
        now += d;
        questions.clear();
        cache.tick(now, events, questions);
    }
    bool asked(const Name& name, std::uint16_t type) const {
        for (const auto& q : questions)
            if (q.name == name && q.type == type) return true;
        return false;
    }
    std::vector<Action> actions() const {
        std::vector<Action> out;
        for (const auto& e : events) out.push_back(e.action);
        return out;
    }
};

TEST_F(MdnsCache, OneResponseWithEverythingAddsTheService) {
    // The address comes first, before the SRV that names its host, so the cache cannot depend on
    // the order within a packet. Across packets the order does matter: see
    // AddressesBeforeTheirServiceAreNotKept.
    take({ptr()}, {a(), txt(), srv()});  // additionals in any order
    ASSERT_EQ(std::vector<Action>{Action::Add}, actions());
    const ServiceInfo& info = events[0].info;
    EXPECT_EQ("d1._tandem._tcp.local", info.instance);
    EXPECT_EQ("p1", info.productId);
    EXPECT_EQ("d1", info.deviceId);
    // The keys come out sorted, though the record listed productid first. A stable order keeps a
    // mere reordering of items from looking like a change.
    EXPECT_EQ(R"({"device_name":"Kitchen","deviceid":"d1","productid":"p1"})", info.txtJson);
    ASSERT_EQ(1u, info.endpoints.size());
    EXPECT_EQ("127.0.0.2", info.endpoints[0].address().to_string());
    EXPECT_EQ(5592, info.endpoints[0].port());

    take({ptr()}, {srv(), txt(), a()});  // the same again: nothing new
    EXPECT_EQ(1u, events.size());
}

TEST_F(MdnsCache, RecordsInSeparatePacketsAreAssembledWithFollowUpQueries) {
    take({ptr()});
    EXPECT_TRUE(events.empty());
    // The cache must ask for a tick soon by itself; a caller that sleeps until this deadline would
    // otherwise leave the service half known.
    ASSERT_LE(cache.nextDeadline(), now + seconds(1));
    advance(milliseconds(150));
    EXPECT_TRUE(asked(kInstance, dns::SRV));
    EXPECT_TRUE(asked(kInstance, dns::TXT));

    take({srv(), txt()});
    EXPECT_TRUE(events.empty());  // no address yet
    // The host name is known from the SRV target, so address questions can start at this point and
    // no earlier. SRV has been answered and is not asked again.
    advance(milliseconds(150));
    EXPECT_TRUE(asked(kHost, dns::A));
    EXPECT_TRUE(asked(kHost, dns::AAAA));
    EXPECT_FALSE(asked(kInstance, dns::SRV));

    take({a()});
    EXPECT_EQ(std::vector<Action>{Action::Add}, actions());
}

TEST_F(MdnsCache, FollowUpsBackOffAndEnd) {
    take({ptr()});
    int asks = 0;
    // Forty ticks of 500 ms cover 20 seconds, and each adds at most one to the count. Asking at a
    // fixed pace would give up to 40; backing off and then giving up leaves 3 or 4.
    for (int i = 0; i < 40; ++i) {
        advance(milliseconds(500));
        asks += asked(kInstance, dns::SRV);
    }
    EXPECT_GE(asks, 3);
    EXPECT_LE(asks, 4);
}

TEST_F(MdnsCache, AddressesBeforeTheirServiceAreNotKept) {
    // No SRV names this host yet, so the address is dropped rather than stored for later. The
    // three records that follow therefore still lack an address, and no Add comes.
    take({a()});
    EXPECT_EQ(0u, cache.hostCount());
    take({ptr(), srv(), txt()});
    EXPECT_TRUE(events.empty());
}

TEST_F(MdnsCache, GoodbyeRemovesAfterOneSecond) {
    take({ptr(), srv(), txt(), a()});
    events.clear();
    // All four records say goodbye with TTL 0. The ticks below fall at 500 ms, inside the grace
    // second, and at 1100 ms, just past it.
    take({ptr(0), srv(0), txt({"productid=p1", "deviceid=d1", "device_name=Kitchen"}, 0), a("127.0.0.2", 0)});
    EXPECT_TRUE(events.empty());  // RFC 6762 10.1: not at once
    advance(milliseconds(500));
    EXPECT_TRUE(events.empty());
    advance(milliseconds(600));
    ASSERT_EQ(std::vector<Action>{Action::Remove}, actions());
    // The event still carries the ids although the records behind them are gone; a listener needs
    // them to know which service to drop.
    EXPECT_EQ("d1", events[0].info.deviceId);
    EXPECT_EQ("p1", events[0].info.productId);
    advance(seconds(10));
    EXPECT_EQ(0u, cache.serviceCount());
    EXPECT_EQ(0u, cache.hostCount());
}

TEST_F(MdnsCache, ExpiryRemovesAndRefreshAsksBeforeIt) {
    // The address has the shortest life, 10 seconds, so it decides when the service goes. Its
    // first refresh is due a little after 80%: no question at 7.9 s, one at 8.3 s.
    take({ptr(), srv(), txt(), a("127.0.0.2", 10)});
    events.clear();
    advance(milliseconds(7900));
    EXPECT_FALSE(asked(kHost, dns::A));
    advance(milliseconds(400));  // 83%: the first refresh
    EXPECT_TRUE(asked(kHost, dns::A));
    EXPECT_TRUE(events.empty());
    // 7.9 + 0.4 + 1.8 = 10.1 seconds, just beyond the address's TTL. No answer came, so the
    // service is removed.
    advance(milliseconds(1800));
    ASSERT_EQ(std::vector<Action>{Action::Remove}, actions());

    // Answered in time, it would have stayed.
    events.clear();
    // The address alone is enough for a new Add, because pointer, SRV and TXT have far longer TTLs
    // and are still cached.
    take({a("127.0.0.2", 10)});
    EXPECT_EQ(std::vector<Action>{Action::Add}, actions());
}

TEST_F(MdnsCache, ChangedTextIsAnUpdateAndNewIdsAreARemoveAndAdd) {
    take({ptr(), srv(), txt(), a()});
    // The ids are unchanged, so the new text is an Update of the same service. The earlier Add is
    // still in `events`, hence two actions.
    take({txt({"productid=p1", "deviceid=d1", "device_name=Hall"})});
    ASSERT_EQ((std::vector<Action>{Action::Add, Action::Update}), actions());
    EXPECT_EQ(R"({"device_name":"Hall","deviceid":"d1","productid":"p1"})", events[1].info.txtJson);

    events.clear();
    // Product and device id together are the service's identity. Changing one ends the old
    // identity and starts another, and the Remove has to come first.
    take({txt({"productid=p2", "deviceid=d1"})});
    ASSERT_EQ((std::vector<Action>{Action::Remove, Action::Add}), actions());
    EXPECT_EQ("p1", events[0].info.productId);
    EXPECT_EQ("p2", events[1].info.productId);
}

TEST_F(MdnsCache, ServicesWithoutBothIdsAreNeverReported) {
    // In turn: no product id, no device id, a key without "=", a key with an empty value, and no
    // items. Each pass replaces the text of the same instance in the same cache.
    const std::vector<std::vector<std::string>> texts = {
        {"deviceid=d1"}, {"productid=p1"}, {"productid", "deviceid=d1"}, {"productid=", "deviceid=d1"}, {}};
    for (const auto& t : texts) {
        take({ptr(), srv(), txt(t), a()});
        EXPECT_TRUE(events.empty()) << testing::PrintToString(t);
    }
    // Once the text says who it is, it is added; keys match in any case.
    take({txt({"ProductID=p1", "DEVICEID=d1"})});
    EXPECT_EQ(std::vector<Action>{Action::Add}, actions());
}

TEST_F(MdnsCache, OnlyPointersOfTheBrowsedNameToOurServiceTypeCount) {
    // Here the pointer's owner is another type; in the next packet the owner is right but the
    // target belongs to another type. The other records are complete, so the pointer alone
    // decides.
    take({ptr(4500, Name::fromDotted("_other._tcp.local"))}, {srv(), txt(), a()});
    take({ptr(4500, serviceType(), Name::fromDotted("d1._other._tcp.local"))});
    EXPECT_TRUE(events.empty());

    ServiceCache sub("kitchen");
    dns::Message m;
    m.flags = dns::kFlagResponse;
    m.answers = {ptr()};
    m.additionals = {srv(), txt(), a()};
    sub.takeResponse(m, 1, now, events);
    EXPECT_TRUE(events.empty());  // the plain type, not the subtype
    // The same additionals go in again; just the pointer's owner changes to the subtype name,
    // while its target stays the plain instance name.
    m.answers = {ptr(4500, browseName("kitchen"))};
    sub.takeResponse(m, 1, now, events);
    EXPECT_EQ(std::vector<Action>{Action::Add}, actions());
    EXPECT_EQ("kitchen._sub._tandem._tcp.local", browseName("kitchen").text());
}

TEST_F(MdnsCache, QueriesAreNotResponses) {
    dns::Message m;  // a query that carries known answers
    m.answers = {ptr(), srv(), txt(), a()};
    cache.takeResponse(m, 1, now, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(0u, cache.serviceCount());
}

TEST_F(MdnsCache, TheCacheIsBounded) {
    ServiceCache::Limits limits;
    limits.services = 3;
    limits.addressesPerHost = 2;
    ServiceCache small("", limits);
    dns::Message m;
    m.flags = dns::kFlagResponse;
    // Ten services with five addresses each are offered to room for three services and two
    // addresses per host. Exactly three events also means that latecomers do not push out what is
    // already cached.
    for (int i = 0; i < 10; ++i) {
        const std::string id = "d" + std::to_string(i);
        const Name inst = serviceType().child(id);
        const Name host = Name::fromDotted(id + ".local");
        m.answers = {ptr(4500, serviceType(), inst), srv(120, inst, host),
                     txt({"productid=p", "deviceid=" + id}, 4500, inst)};
        // These are sent without cache flush, so they add up on one host and the limit of two is
        // what stops them.
        for (int k = 0; k < 5; ++k) m.answers.push_back(a(("10.0.0." + std::to_string(k + 1)).c_str(), 120, false, host));
        small.takeResponse(m, 1, now, events);
    }
    EXPECT_EQ(3u, small.serviceCount());
    EXPECT_EQ(3u, small.hostCount());
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(2u, events[0].info.endpoints.size());
}

TEST_F(MdnsCache, KnownAnswersAreThePointersWithMoreThanHalfTheirTtlLeft) {
    // Of 100 seconds, 90 are left after 10, so the pointer is listed with that remaining TTL.
    // After 60 only 40 are left, less than half, and it is omitted so that responders renew it.
    // The second argument caps the list.
    take({ptr(100), srv(), txt(), a()});
    auto known = cache.knownAnswers(now + seconds(10), 10);
    ASSERT_EQ(1u, known.size());
    EXPECT_EQ(kInstance, known[0].target);
    EXPECT_EQ(90u, known[0].ttl);
    EXPECT_TRUE(cache.knownAnswers(now + seconds(60), 10).empty());
    EXPECT_TRUE(cache.knownAnswers(now, 0).empty());
}

TEST_F(MdnsCache, CacheFlushReplacesOlderAddresses) {
    take({ptr(), srv(), txt(), a("127.0.0.2")});
    take({a("127.0.0.3", 120, false)});  // shared: joins the old one
    ASSERT_EQ((std::vector<Action>{Action::Add, Action::Update}), actions());
    EXPECT_EQ(2u, events[1].info.endpoints.size());

    events.clear();
    // Ages the two older addresses beyond one second without a tick. RFC 6762 lets a cache flush
    // spare records received within the last second, since they may be part of the same
    // announcement.
    now += seconds(5);
    take({a("127.0.0.4")});  // cache flush: the others go after a second
    advance(milliseconds(1100));
    ASSERT_FALSE(events.empty());
    // Looks at the final state alone, so the test does not fix how many updates lead there.
    const auto& last = events.back().info.endpoints;
    ASSERT_EQ(1u, last.size());
    EXPECT_EQ("127.0.0.4", last[0].address().to_string());
}

TEST_F(MdnsCache, TheIdsGoWithTheirLastInstanceNotWithAnotherOnesGoodbye) {
    // A second instance under another name (a copy, a rename after a
    // conflict, or a host that only pretends) claims the same ids.
    const Name other = serviceType().child("d1 (2)");
    const Name otherHost = Name::fromDotted("other.local");
    take({ptr()}, {srv(), txt(), a()});
    take({ptr(4500, serviceType(), other)}, {srv(120, other, otherHost), txt({"productid=p1", "deviceid=d1"}, 4500, other),
                                           a("127.0.0.9", 120, true, otherHost)});
    // A second instance with known ids is an Update, not another Add, and the event describes the
    // newcomer.
    ASSERT_EQ((std::vector<Action>{Action::Add, Action::Update}), actions());
    EXPECT_EQ("127.0.0.9", events[1].info.endpoints.at(0).address().to_string());

    // Its goodbye: the ids stay, described by the instance that is left.
    events.clear();
    // Withdrawing pointer and SRV is enough to end the instance. Since the first one still claims
    // the ids, the result is an Update that names the one that left in `departed`.
    take({ptr(0, serviceType(), other)}, {srv(0, other, otherHost)});
    advance(seconds(2));
    ASSERT_EQ(std::vector<Action>{Action::Update}, actions());
    EXPECT_EQ("d1._tandem._tcp.local", events[0].info.instance);
    EXPECT_EQ("d1 (2)._tandem._tcp.local", events[0].info.departed);
    EXPECT_EQ("127.0.0.2", events[0].info.endpoints.at(0).address().to_string());

    // The last one's goodbye removes them.
    events.clear();
    take({ptr(0)}, {srv(0)});
    advance(seconds(2));
    ASSERT_EQ(std::vector<Action>{Action::Remove}, actions());
    EXPECT_EQ("d1", events[0].info.deviceId);
}

TEST_F(MdnsCache, AServiceTellsUntilWhenItsEndpointsAreGood) {
    take({ptr()}, {srv(120), txt(), a("127.0.0.2", 30)});
    ASSERT_EQ(1u, events.size());
    // The smallest TTL among the records wins: 30 seconds for the address against 120 for the SRV
    // and 4500 for pointer and text.
    EXPECT_EQ(now + seconds(30), events[0].info.expiry);  // the address goes first here
}

// The process-wide cache that connects read: hints by ids, per instance.
TEST(MdnsSharedCache, HintsByIdsUntilTheyExpireOrTheirInstanceGoes) {
    SharedCache cache(2);
    const auto now = SharedCache::Clock::now();
    // Every description gets the same ids, so the instances differ by name, address and remaining
    // life alone.
    auto info = [&](const char* instance, const char* address, SharedCache::Clock::duration left) {
        ServiceInfo i;
        i.instance = instance;
        i.productId = "p1";
        i.deviceId = "d1";
        i.endpoints = {asio::ip::tcp::endpoint(asio::ip::make_address(address), 5592)};
        i.expiry = now + left;
        return i;
    };
    std::vector<std::string> watched;
    const auto id = cache.watch("p1", "d1", [&](const SharedCache::Endpoints& e) {
        watched.push_back(e.at(0).address().to_string());
    });
    // Watches another device id; "wrong" in the list would show that a watcher was called for ids
    // it did not ask about.
    cache.watch("p1", "other", [&](const SharedCache::Endpoints&) { watched.push_back("wrong"); });

    cache.take(Action::Add, info("a", "10.0.0.1", seconds(120)));
    // An Update for an instance not seen before is stored like an Add. Its hint lasts 5 seconds,
    // so the lookup 10 seconds on finds just the first one.
    cache.take(Action::Update, info("b", "10.0.0.2", seconds(5)));
    EXPECT_EQ(2u, cache.lookup("p1", "d1", now).size());
    EXPECT_EQ(1u, cache.lookup("p1", "d1", now + seconds(10)).size()) << "an expired hint is no hint";
    EXPECT_TRUE(cache.lookup("p1", "d2", now).empty());
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), watched);

    // Bounded: a third instance finds no room while the others are good.
    cache.take(Action::Add, info("c", "10.0.0.3", seconds(120)));
    EXPECT_EQ(2u, cache.size());

    // An instance that departed while another stays, then a removal.
    ServiceInfo stays = info("a", "10.0.0.1", seconds(120));
    // One event does two things: it refreshes "a" and drops "b", which leaves a single endpoint
    // for these ids.
    stays.departed = "b";
    cache.take(Action::Update, stays);
    EXPECT_EQ(1u, cache.lookup("p1", "d1", now).size());
    cache.take(Action::Remove, stays);
    EXPECT_TRUE(cache.lookup("p1", "d1", now).empty());

    cache.unwatch(id);
    cache.take(Action::Add, info("a", "10.0.0.4", seconds(120)));
    // Three calls had been made before the unwatch; the take above would have made a fourth.
    EXPECT_EQ(3u, watched.size()) << "no call after unwatch";
}

}  // namespace
