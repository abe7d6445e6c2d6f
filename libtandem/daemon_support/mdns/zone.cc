/*
 * Holds the names and records one service instance claims, and judges messages against them: what
 * answers a query, what a probe proposes, whether a response conflicts and who wins a tiebreak.
 * Records are built afresh from the configuration and the current names on each call, so a rename
 * shows in the next result. It sends nothing and keeps no time; the caller supplies each link's
 * addresses and acts on the result.
 */
#include "daemon_support/mdns/zone.hpp"

#include <algorithm>

#include "mdns/service_cache.hpp"

namespace tandem::mdns {

namespace {

const Name& servicesName() {
    static const Name name = Name::fromDotted("_services._dns-sd._udp.local");
    return name;
}

Name local(const std::string& label) { return Name::fromDotted("local").child(label); }

dns::Record record(const Name& name, std::uint16_t type, std::uint32_t ttl, bool unique) {
    dns::Record r;
    r.name = name;
    r.type = type;
    r.ttl = ttl;
    r.cacheFlush = unique;
    return r;
}

// Many responders may hold a PTR of the same name, while the other types here belong to one owner.
// This must agree with the `unique` argument that records() passes for each type.
bool isUnique(const dns::Record& r) { return r.type != dns::PTR; }

void addOnce(std::vector<dns::Record>& out, const dns::Record& r) {
    for (const auto& o : out)
        if (dns::sameRecord(o, r)) return;
    out.push_back(r);
}

// RFC 6762 7.1: a known answer with at least half our TTL left suppresses ours.
bool known(const dns::Message& query, const dns::Record& r) {
    for (const auto& k : query.answers)
        if (dns::sameRecord(k, r) && std::uint64_t{k.ttl} * 2 >= r.ttl) return true;
    return false;
}

// RFC 6762 8.2: records sorted by class, type, then raw data; compared in
// turn; the first difference, or the longer list, wins.
int compareSets(std::vector<dns::Record> a, std::vector<dns::Record> b) {
    auto key = [](const dns::Record& r) {
        return std::make_tuple(r.rclass, r.type, dns::rdataOf(r));
    };
    auto less = [&](const dns::Record& x, const dns::Record& y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (less(a[i], b[i])) return -1;
        if (less(b[i], a[i])) return 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

}  // namespace

// Cuts by bytes but not inside a UTF-8 character: while the first byte to be dropped is a
// continuation byte, the cut moves back. "aé" is 61 C3 A9, so with max 2 it becomes "a".
std::string fitLabel(const std::string& text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

Zone::Zone(ResponderConfig config)
    : config_(std::move(config)),
      instance_(serviceType().child(fitLabel(config_.instance))),
      host_(local(fitLabel(config_.host))) {}

// The suffix is put on the configured name, not the current one, so suffixes do not pile up. The
// name is cut first to make room: " (2)" takes 4 bytes of kMaxLabel.
void Zone::renameInstance() {
    const std::string suffix = " (" + std::to_string(++instanceRenames_) + ")";
    instance_ = serviceType().child(fitLabel(config_.instance, kMaxLabel - suffix.size()) + suffix);
}

void Zone::renameHost() {
    const std::string suffix = "-" + std::to_string(++hostRenames_);
    host_ = local(fitLabel(config_.host, kMaxLabel - suffix.size()) + suffix);
}

std::vector<dns::Record> Zone::addressRecords(const std::vector<asio::ip::address>& linkAddresses) const {
    // Configured addresses replace the link's own and are published whatever the ipv4 and ipv6
    // switches say; those filter only the link's addresses.
    const auto& addresses = config_.addresses.empty() ? linkAddresses : config_.addresses;
    std::vector<dns::Record> out;
    for (const auto& a : addresses) {
        if (config_.addresses.empty() && !(a.is_v4() ? config_.ipv4 : config_.ipv6)) continue;
        auto r = record(host_, a.is_v4() ? dns::A : dns::AAAA, kHostTtl, true);
        if (a.is_v6()) {
            auto v6 = a.to_v6();
            // A scope id numbers an interface of this host, so it means nothing to others and has
            // no place in an AAAA record.
            v6.scope_id(0);
            r.address = v6;
        } else {
            r.address = a;
        }
        addOnce(out, r);
    }
    return out;
}

std::vector<dns::Record> Zone::records(const std::vector<asio::ip::address>& linkAddresses) const {
    std::vector<dns::Record> out;
    auto ptr = record(serviceType(), dns::PTR, kOtherTtl, false);
    ptr.target = instance_;
    out.push_back(ptr);
    for (const auto& sub : config_.subtypes) {
        auto p = ptr;
        p.name = browseName(sub);
        out.push_back(p);
    }
    // Points at the service type rather than the instance, so that a browser listing all service
    // types finds this one.
    auto services = record(servicesName(), dns::PTR, kOtherTtl, false);
    services.target = serviceType();
    out.push_back(services);
    auto srv = record(instance_, dns::SRV, kHostTtl, true);
    srv.port = config_.port;
    srv.target = host_;
    out.push_back(srv);
    auto txt = record(instance_, dns::TXT, kOtherTtl, true);
    txt.txt = config_.txt;
    out.push_back(txt);
    for (auto& a : addressRecords(linkAddresses)) out.push_back(std::move(a));
    return out;
}

std::vector<dns::Record> Zone::uniqueFor(const Name& name, const std::vector<asio::ip::address>& linkAddresses) const {
    std::vector<dns::Record> out;
    for (auto& r : records(linkAddresses))
        if (isUnique(r) && r.name == name) out.push_back(std::move(r));
    return out;
}

Zone::Answer Zone::answer(const dns::Message& query, const std::vector<asio::ip::address>& linkAddresses) const {
    Answer a;
    // Only probes carry proposed records in the authority section, so its presence marks the query
    // as one.
    a.probe = !query.authorities.empty();
    const auto all = records(linkAddresses);
    for (const auto& q : query.questions) {
        if (q.qclass != dns::kClassIn && q.qclass != dns::kClassAny) continue;
        for (const auto& r : all)
            if (r.name == q.name && (q.type == dns::ANY || q.type == r.type)) addOnce(a.answers, r);
    }
    // RFC 6763 12 and RFC 6762 6.2: what the asker will want next.
    std::vector<dns::Record> extra;
    // Extras are chosen before known answers are dropped, so a PTR the asker already knows can
    // still bring its SRV along if another answer remains.
    for (const auto& r : a.answers) {
        for (const auto& o : all) {
            // A PTR to our instance brings SRV, TXT and addresses, an SRV brings the addresses,
            // and an A brings the AAAA or the reverse. The target test leaves out the PTR that
            // names the service type.
            const bool forPtr = r.type == dns::PTR && r.target == instance_ &&
                                (o.name == instance_ || o.name == host_);
            const bool forSrv = r.type == dns::SRV && o.name == host_;
            const bool forAddress = (r.type == dns::A || r.type == dns::AAAA) && o.name == host_ && o.type != r.type;
            if (forPtr || forSrv || forAddress) addOnce(extra, o);
        }
    }
    a.answers.erase(std::remove_if(a.answers.begin(), a.answers.end(),
                                   [&](const dns::Record& r) { return known(query, r); }),
                    a.answers.end());
    for (const auto& r : extra) {
        bool inAnswers = false;
        for (const auto& x : a.answers) inAnswers = inAnswers || dns::sameRecord(x, r);
        if (!inAnswers && !known(query, r)) a.additionals.push_back(r);
    }
    // One shared record is enough to make the whole reply wait for the random delay.
    for (const auto& r : a.answers) a.shared = a.shared || !isUnique(r);
    return a;
}

dns::Message Zone::probe(const std::vector<asio::ip::address>& linkAddresses, bool unicastAnswers) const {
    dns::Message m;
    for (const Name* n : {&instance_, &host_}) {
        dns::Question q;
        q.name = *n;
        q.type = dns::ANY;
        q.unicastResponse = unicastAnswers;
        m.questions.push_back(q);
    }
    // The records we propose go along so that another host probing for the same name can settle
    // the tiebreak from this packet.
    for (const Name* n : {&instance_, &host_})
        for (auto& r : uniqueFor(*n, linkAddresses)) {
            r.cacheFlush = false;  // RFC 6762 8.1: not in probes
            m.authorities.push_back(std::move(r));
        }
    return m;
}

// The same name and type with data we do not hold is a conflict; identical data is not, so `ours`
// must include every link's records for our own echoes to pass.
unsigned Zone::conflicts(const dns::Message& response, const std::vector<dns::Record>& ours) const {
    unsigned found = kNone;
    auto check = [&](const dns::Record& r) {
        // TTL 0 withdraws a record, so it disputes nothing.
        if (r.ttl == 0 || (r.rclass != dns::kClassIn && r.rclass != dns::kClassAny)) return;
        unsigned which = kNone;
        if (r.name == instance_ && (r.type == dns::SRV || r.type == dns::TXT)) which = kInstance;
        else if (r.name == host_ && (r.type == dns::A || r.type == dns::AAAA)) which = kHost;
        if (!which) return;
        for (const auto& o : ours)
            if (dns::sameRecord(o, r)) return;
        found |= which;
    };
    for (const auto& r : response.answers) check(r);
    for (const auto& r : response.additionals) check(r);
    return found;
}

unsigned Zone::lostTiebreak(const dns::Message& query, const std::vector<asio::ip::address>& linkAddresses) const {
    unsigned lost = kNone;
    for (const auto& [name, which] : {std::pair<const Name*, unsigned>{&instance_, kInstance}, {&host_, kHost}}) {
        std::vector<dns::Record> theirs;
        for (const auto& r : query.authorities)
            if (r.name == *name) theirs.push_back(r);
        // A query that proposes nothing for this name does not contest it.
        if (theirs.empty()) continue;
        auto ours = uniqueFor(*name, linkAddresses);
        for (auto& r : ours) r.cacheFlush = false;
        // Class is compared first, so a top bit left set in theirs would decide the tiebreak
        // before type or data.
        for (auto& r : theirs) r.rclass &= static_cast<std::uint16_t>(~dns::kClassTopBit);
        // Equal sets do not count as lost, so hearing our own probe back does not put probing off.
        if (compareSets(ours, theirs) < 0) lost |= which;
    }
    return lost;
}

}  // namespace tandem::mdns
