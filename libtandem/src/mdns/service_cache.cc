/*
 * Keeps services and their hosts in two maps keyed by folded names, and reports a service once its
 * records add up to a usable endpoint. A response stores records and collects the keys it touched;
 * a tick ages records and does the same. Both then pass those keys to evaluate(), which compares
 * the service with what was last reported and sends changes through report(). Hosts live only as
 * long as a service refers to them, so each change of a service's host has to go through setHost()
 * or dropHostUse(). In between ticks the deadline can only move earlier; the end of a tick
 * computes it anew.
 */
#include "mdns/service_cache.hpp"

#include <algorithm>

#include "mdns/txt_json.hpp"

namespace tandem::mdns {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// RFC 6762 10.1: a goodbye leaves the record for one more second.
constexpr seconds kGoodbyeGrace{1};
// Records for a name that arrive this long after a cache-flush one are the
// same set; older ones are flushed (RFC 6762 10.2).
constexpr seconds kFlushWindow{1};
// Missing SRV, TXT or addresses are asked for this soon, then with backoff.
constexpr milliseconds kFollowUpDelay{100};
// With the backoff in tick() the tries come about 0.1, 1.1, 3.1 and 7.1 seconds after something
// was found missing.
constexpr int kMaxFollowUps = 4;
}  // namespace

const Name& serviceType() {
    static const Name name = Name::fromDotted("_tandem._tcp.local");
    return name;
}

Name browseName(const std::string& subtype) {
    if (subtype.empty()) return serviceType();
    // child() puts its label in front, so "_sub" is added before the subtype. The subtype becomes
    // one label even if it holds a dot.
    return serviceType().child("_sub").child(subtype);
}

ServiceCache::ServiceCache(const std::string& subtype) : ServiceCache(subtype, Limits{}) {}

ServiceCache::ServiceCache(const std::string& subtype, Limits limits)
    : browse_(browseName(subtype)), limits_(limits), rng_(std::random_device{}()) {}

// Starts a record's life at `now`. A TTL of 0 is a goodbye: step 4 means no refresh is left, and
// refresh keeps its default of never.
ServiceCache::Ttl ServiceCache::fresh(std::uint32_t ttl, TimePoint now) {
    Ttl t;
    t.received = now;
    t.ttl = ttl;
    if (ttl == 0) {
        t.expiry = now + kGoodbyeGrace;
        t.step = 4;
        return t;
    }
    t.expiry = now + seconds(ttl);
    // advanceRefresh() counts up first, so -1 leads to step 0, the 80% mark.
    t.step = -1;
    advanceRefresh(t);
    return t;
}

void ServiceCache::advanceRefresh(Ttl& t) {
    ++t.step;
    if (t.step >= 4) {
        t.refresh = TimePoint::max();
        return;
    }
    // 80, 85, 90, 95% of the TTL, each with up to 2% of random variation.
    const auto percent = 80 + 5 * t.step + static_cast<int>(rng_() % 3);
    // Seconds times 10 times percent gives milliseconds: a TTL of 120 at 80% is 96000 ms, or 96 s.
    // The TTL is widened first because the product can exceed 32 bits.
    t.refresh = t.received + milliseconds(std::uint64_t{t.ttl} * 10u * static_cast<unsigned>(percent));
}

void ServiceCache::schedule(TimePoint t) { deadline_ = std::min(deadline_, t); }

// Finds the entry for an instance, or makes one if `create` is set. Null means it is unknown or
// the cache is full, so callers must check. At the limit, known services are still found and
// updated.
ServiceCache::Service* ServiceCache::service(const Name& instance, bool create) {
    std::string key = instance.key();
    auto it = services_.find(key);
    if (it != services_.end()) return &it->second;
    if (!create || services_.size() >= limits_.services) return nullptr;
    Service s;
    s.instance = instance;
    return &services_.emplace(std::move(key), std::move(s)).first->second;
}

// Ends the service's claim on its host. The last user to leave takes the host and its addresses
// along, which keeps hosts_ free of entries that no service names.
void ServiceCache::dropHostUse(const std::string& key, Service& s) {
    if (s.hostKey.empty()) return;
    auto it = hosts_.find(s.hostKey);
    if (it != hosts_.end()) {
        it->second.users.erase(key);
        if (it->second.users.empty()) hosts_.erase(it);
    }
    s.hostKey.clear();
}

void ServiceCache::setHost(const std::string& key, Service& s, const Name& host) {
    std::string hostKey = host.key();
    if (hostKey == s.hostKey) return;
    // The old host is released before the limit is checked, as that may free the very slot the new
    // one needs.
    dropHostUse(key, s);
    auto it = hosts_.find(hostKey);
    if (it == hosts_.end()) {
        // hostKey stays empty here, which marks the service as having no host: complete() fails
        // and lacksAddress() does not ask for addresses.
        if (hosts_.size() >= limits_.services) return;
        it = hosts_.emplace(hostKey, Host{host, {}, {}}).first;
    }
    it->second.users.insert(key);
    s.host = host;
    s.hostKey = std::move(hostKey);
}

void ServiceCache::takeAddress(Host& host, const dns::Record& r, unsigned scope, TimePoint now) {
    if (r.cacheFlush) {
        for (auto& a : host.addresses) {
            // The address being announced and those heard within the last second are spared, so a
            // set of addresses spread over several records or packets does not flush itself.
            if (a.address == r.address || now - a.ttl.received <= kFlushWindow) continue;
            // The minimum keeps an address that was about to expire sooner from gaining time. Its
            // refresh is turned off below, since the host has disowned it.
            a.ttl.expiry = std::min(a.ttl.expiry, now + kGoodbyeGrace);
            a.ttl.refresh = TimePoint::max();
            schedule(a.ttl.expiry);
        }
    }
    auto it = std::find_if(host.addresses.begin(), host.addresses.end(),
                           [&](const Address& a) { return a.address == r.address; });
    if (it == host.addresses.end()) {
        if (host.addresses.size() >= limits_.addressesPerHost) return;
        it = host.addresses.insert(host.addresses.end(), Address{r.address, scope, {}});
    }
    it->scope = scope;
    // A repeated address is renewed in place, which also restarts its refresh steps and cancels an
    // earlier flush.
    it->ttl = fresh(r.ttl, now);
    schedule(std::min(it->ttl.expiry, it->ttl.refresh));
}

void ServiceCache::takeResponse(const dns::Message& m, unsigned scope, TimePoint now, std::vector<Event>& events) {
    if (!m.response()) return;
    // Keys of the services touched by this message. They are evaluated once, after all its records
    // are in, so a packet with PTR, SRV, TXT and addresses yields one Add and no half-built
    // states.
    std::set<std::string> dirty;
    auto each = [&](auto&& fn) {
        for (const auto& r : m.answers) fn(r);
        for (const auto& r : m.additionals) fn(r);
    };
    // Pointers first, then what they point at, so the order of records in
    // the packet does not matter.
    each([&](const dns::Record& r) {
        if (r.type != dns::PTR || r.rclass != dns::kClassIn || r.name != browse_) return;
        // The target must sit directly under the service type even when a subtype is browsed,
        // since instances are not named under the subtype.
        if (!r.target.isChildOf(serviceType())) return;
        Service* s = service(r.target, true);
        if (!s) return;
        s->hasPtr = true;
        s->ptr = fresh(r.ttl, now);
        schedule(std::min(s->ptr.expiry, s->ptr.refresh));
        dirty.insert(r.target.key());
    });
    each([&](const dns::Record& r) {
        if ((r.type != dns::SRV && r.type != dns::TXT) || r.rclass != dns::kClassIn) return;
        if (!r.name.isChildOf(serviceType())) return;
        const std::string key = r.name.key();
        // SRV and TXT create the entry too, so they may arrive in an earlier packet than the PTR.
        Service* s = service(r.name, true);
        if (!s) return;
        if (r.type == dns::SRV) {
            // This must come before the address pass, which looks only at hosts already present in
            // hosts_.
            setHost(key, *s, r.target);
            s->port = r.port;
            s->hasSrv = true;
            s->srv = fresh(r.ttl, now);
            schedule(std::min(s->srv.expiry, s->srv.refresh));
        } else {
            std::size_t bytes = 0;
            for (const auto& item : r.txt) bytes += item.size() + 1;
            // The service's old TXT is taken off before the new one is counted, so replacing 100
            // bytes with 120 needs only 20 more. If the total would pass the limit, the old TXT
            // stays with its old expiry.
            if (textBytes_ - s->txtBytes + bytes > limits_.textBytes) return;
            textBytes_ = textBytes_ - s->txtBytes + bytes;
            s->txtBytes = bytes;
            s->txtItems = r.txt;
            s->hasTxt = true;
            s->txt = fresh(r.ttl, now);
            schedule(std::min(s->txt.expiry, s->txt.refresh));
        }
        dirty.insert(key);
    });
    each([&](const dns::Record& r) {
        if ((r.type != dns::A && r.type != dns::AAAA) || r.rclass != dns::kClassIn) return;
        auto it = hosts_.find(r.name.key());
        if (it == hosts_.end()) return;  // only hosts that a service names
        takeAddress(it->second, r, scope, now);
        // One host may serve several services, and a new address concerns them all.
        dirty.insert(it->second.users.begin(), it->second.users.end());
    });
    for (const auto& key : dirty) {
        auto it = services_.find(key);
        if (it == services_.end()) continue;
        // Something came: what is still missing is asked for soon again.
        it->second.followUp = TimePoint::max();
        // Clearing both the time and the count lets evaluate() begin a new round of follow-ups.
        it->second.followUps = 0;
        evaluate(it->second, now, events);
    }
}

// Fills `info` and returns true only if all three records, a host with at least one address, and
// non-empty product and device ids are there. On false, `info` is left untouched.
bool ServiceCache::complete(const Service& s, ServiceInfo& info) const {
    if (!s.hasPtr || !s.hasSrv || !s.hasTxt || s.hostKey.empty()) return false;
    auto host = hosts_.find(s.hostKey);
    if (host == hosts_.end() || host->second.addresses.empty()) return false;
    auto productId = txtValue(s.txtItems, "productid");
    auto deviceId = txtValue(s.txtItems, "deviceid");
    if (!productId || !deviceId || productId->empty() || deviceId->empty()) return false;
    info.instance = s.instance.text();
    info.productId = std::move(*productId);
    info.deviceId = std::move(*deviceId);
    info.txtJson = txtItemsToJson(s.txtItems);
    info.endpoints.clear();
    // The endpoint is good until the SRV or the last of the addresses expires, whichever is first.
    // With the SRV at 120 s and addresses at 60 and 90 s, that is 90 s.
    info.expiry = s.srv.expiry;
    TimePoint addresses = TimePoint::min();
    for (const auto& a : host->second.addresses) {
        addresses = std::max(addresses, a.ttl.expiry);
        asio::ip::address address = a.address;
        if (address.is_v6() && address.to_v6().is_link_local()) {
            auto v6 = address.to_v6();
            // A link-local address means something only together with its interface, so the one it
            // was heard on goes into the endpoint.
            v6.scope_id(a.scope);
            address = v6;
        }
        info.endpoints.emplace_back(address, s.port);
    }
    info.expiry = std::min(info.expiry, addresses);
    return true;
}

bool ServiceCache::lacksAddress(const Service& s) const {
    // A host that could not be kept (the cache is full) is not asked for.
    if (!s.hasSrv || s.hostKey.empty()) return false;
    auto it = hosts_.find(s.hostKey);
    return it != hosts_.end() && it->second.addresses.empty();
}

// Merges instances that share the same ids. If A and then B appear, the events are Add and Update;
// when A leaves, an Update carries B with A as `departed`; when B leaves too, Remove follows.
void ServiceCache::report(Action action, const std::string& key, ServiceInfo info, std::vector<Event>& events) {
    const auto id = std::make_pair(info.productId, info.deviceId);
    auto& owners = identities_[id];
    if (action != Action::Remove) {
        if (owners.empty()) action = Action::Add;
        else if (action == Action::Add) action = Action::Update;
        owners[key] = info;
        events.push_back({action, std::move(info)});
        return;
    }
    owners.erase(key);
    if (owners.empty()) {
        identities_.erase(id);
        events.push_back({Action::Remove, std::move(info)});
        return;
    }
    ServiceInfo stays = owners.begin()->second;
    stays.departed = info.instance;
    events.push_back({Action::Update, std::move(stays)});
}

// Compares the service's present state with what was last reported and sends the difference. A
// renewed TTL alone makes no event, as only ids, TXT and endpoints are compared.
void ServiceCache::evaluate(Service& s, TimePoint now, std::vector<Event>& events) {
    ServiceInfo info;
    const std::string key = s.instance.key();
    if (complete(s, info)) {
        s.followUp = TimePoint::max();
        s.followUps = 0;
        if (!s.reported) {
            report(Action::Add, key, info, events);
        } else if (info.productId != s.last.productId || info.deviceId != s.last.deviceId) {
            // Another identity under the same name: the old one is gone.
            report(Action::Remove, key, s.last, events);
            report(Action::Add, key, info, events);
        } else if (info.txtJson != s.last.txtJson || info.endpoints != s.last.endpoints) {
            report(Action::Update, key, info, events);
        } else {
            return;
        }
        s.reported = true;
        s.last = std::move(info);
        return;
    }
    if (s.reported) {
        report(Action::Remove, key, s.last, events);
        s.reported = false;
    }
    const bool missing = !s.hasSrv || !s.hasTxt || lacksAddress(s);
    // A follow-up already pending is not pushed back, and after the fourth try the service stays
    // quiet until a response resets the count. A TXT that lacks the ids does not count as missing.
    if (s.hasPtr && missing && s.followUp == TimePoint::max() && s.followUps < kMaxFollowUps) {
        s.followUp = now + kFollowUpDelay;
        schedule(s.followUp);
    }
}

void ServiceCache::tick(TimePoint now, std::vector<Event>& events, std::vector<dns::Question>& questions) {
    const TimePoint limit = now + kSlack;
    std::set<std::pair<std::string, std::uint16_t>> asked;
    auto ask = [&](const Name& name, std::uint16_t type) {
        // Services on the same host, or a refresh and a follow-up in one tick, may want the same
        // question; it goes out once.
        if (!asked.emplace(name.key(), type).second) return;
        dns::Question q;
        q.name = name;
        q.type = type;
        questions.push_back(std::move(q));
    };
    std::set<std::string> dirty;
    bool askPtr = false;
    for (auto& [key, s] : services_) {
        bool changed = false;
        if (s.hasPtr) {
            if (s.ptr.expiry <= limit) {
                s.hasPtr = false;
                changed = true;
            } else if (s.ptr.refresh <= limit) {
                // One PTR question for the browse name refreshes every instance, so a flag is
                // enough.
                askPtr = true;
                advanceRefresh(s.ptr);
            }
        }
        if (s.hasSrv) {
            if (s.srv.expiry <= limit) {
                s.hasSrv = false;
                dropHostUse(key, s);
                changed = true;
            } else if (s.srv.refresh <= limit) {
                // Without a PTR the record is left to run out. The refresh still advances, or it
                // would stay due and hold the deadline in the past.
                if (s.hasPtr) ask(s.instance, dns::SRV);
                advanceRefresh(s.srv);
            }
        }
        if (s.hasTxt) {
            if (s.txt.expiry <= limit) {
                s.hasTxt = false;
                textBytes_ -= s.txtBytes;
                s.txtBytes = 0;
                s.txtItems.clear();
                changed = true;
            } else if (s.txt.refresh <= limit) {
                if (s.hasPtr) ask(s.instance, dns::TXT);
                advanceRefresh(s.txt);
            }
        }
        if (s.followUp <= limit) {
            ++s.followUps;
            // The waits double: 1, 2 and 4 seconds after the first three tries, then none.
            s.followUp = s.followUps < kMaxFollowUps ? now + seconds(1 << (s.followUps - 1)) : TimePoint::max();
            if (s.hasPtr) {
                if (!s.hasSrv) ask(s.instance, dns::SRV);
                if (!s.hasTxt) ask(s.instance, dns::TXT);
                if (lacksAddress(s)) {
                    ask(s.host, dns::A);
                    ask(s.host, dns::AAAA);
                }
            }
        }
        if (changed) dirty.insert(key);
    }
    for (auto& [hostKey, h] : hosts_) {
        for (auto it = h.addresses.begin(); it != h.addresses.end();) {
            if (it->ttl.expiry <= limit) {
                it = h.addresses.erase(it);
                dirty.insert(h.users.begin(), h.users.end());
                continue;
            }
            if (it->ttl.refresh <= limit) {
                ask(h.name, it->address.is_v4() ? dns::A : dns::AAAA);
                advanceRefresh(it->ttl);
            }
            ++it;
        }
    }
    // Evaluation has to precede the removal below: a service that lost its last record must still
    // exist for its Remove event to be sent.
    for (const auto& key : dirty) {
        auto it = services_.find(key);
        if (it != services_.end()) evaluate(it->second, now, events);
    }
    for (auto it = services_.begin(); it != services_.end();) {
        Service& s = it->second;
        if (s.hasPtr || s.hasSrv || s.hasTxt) {
            ++it;
            continue;
        }
        dropHostUse(it->first, s);
        it = services_.erase(it);
    }
    if (askPtr) {
        dns::Question q;
        q.name = browse_;
        q.type = dns::PTR;
        questions.insert(questions.begin(), std::move(q));
    }
    recomputeDeadline();
}

void ServiceCache::recomputeDeadline() {
    TimePoint d = TimePoint::max();
    auto consider = [&](const Ttl& t) { d = std::min({d, t.expiry, t.refresh}); };
    for (const auto& [key, s] : services_) {
        // The flags matter: an expired record keeps its old times, which would pin the deadline to
        // the past.
        if (s.hasPtr) consider(s.ptr);
        if (s.hasSrv) consider(s.srv);
        if (s.hasTxt) consider(s.txt);
        d = std::min(d, s.followUp);
    }
    for (const auto& [key, h] : hosts_)
        for (const auto& a : h.addresses) consider(a.ttl);
    deadline_ = d;
}

std::vector<dns::Record> ServiceCache::knownAnswers(TimePoint now, std::size_t max) const {
    std::vector<dns::Record> out;
    for (const auto& [key, s] : services_) {
        if (out.size() >= max) break;
        if (!s.hasPtr || s.ptr.expiry <= now) continue;
        const auto left = std::chrono::duration_cast<seconds>(s.ptr.expiry - now).count();
        // `left` is in whole seconds, rounded down. With a TTL of 120, 61 seconds left is listed
        // and 60 is not.
        if (left * 2 <= static_cast<long long>(s.ptr.ttl)) continue;
        dns::Record r;
        r.name = browse_;
        r.type = dns::PTR;
        // The remaining time is sent, not the TTL first received.
        r.ttl = static_cast<std::uint32_t>(left);
        r.target = s.instance;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tandem::mdns
