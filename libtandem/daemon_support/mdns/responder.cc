/*
 * Takes one service instance through probing, announcing and answering, with Zone deciding which
 * records apply and Transport carrying the packets. One timer steps the probes and then the
 * announcements, and a conflict or a lost tiebreak sets it back to probing. Incoming packets enter
 * at onPacket, which checks responses for conflicts and turns queries into a legacy, unicast or
 * delayed multicast reply. The multicast replies and the announcements share lastMulticast_, the
 * time each record last went out on each link. Nothing here locks, so the handlers and the callers
 * must share one thread.
 */
#include "daemon_support/mdns/responder.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <random>

#include "mdns/query.hpp"
#include "mdns/transport.hpp"

namespace tandem::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Probes go out at 0, 250 and 500 ms, and the step at 750 ms finds three sent and announces
// instead.
constexpr milliseconds kProbeInterval{250};
constexpr int kProbes = 3;
// RFC 6762 8.3: announcements one second apart, then doubling.
constexpr int kAnnouncements = 3;
// RFC 6762 6.2: a record goes out at most once a second on an interface
// (a quarter second in answer to a probe).
constexpr milliseconds kRateLimit{1000};
constexpr milliseconds kProbeRateLimit{250};
// RFC 6762 6.7: legacy unicast answers carry short TTLs.
constexpr std::uint32_t kLegacyTtl = 10;

// Identifies a record in lastMulticast_ by name, type and data. The TTL is left out; new data,
// such as a changed address, makes a new key, so the rate limit does not hold it back.
std::string recordKey(const dns::Record& r) {
    auto data = dns::rdataOf(r);
    std::string k = r.name.key();
    k += '\0';
    k += std::to_string(r.type);
    k += '\0';
    k.append(data.begin(), data.end());
    return k;
}

// Must be owned by a shared_ptr before start is called, since its handlers are made from
// shared_from_this.
class ResponderImpl final : public Responder, public std::enable_shared_from_this<ResponderImpl> {
public:
    ResponderImpl(asio::io_context& io, ResponderConfig config)
        : io_(io), zone_(std::move(config)), timer_(io), rng_(std::random_device{}()) {}

    void onAnnounced(Announced announced) override { announced_ = std::move(announced); }

    bool start() override {
        if (transport_ || stopped_) return static_cast<bool>(transport_);
        // This object owns the transport, so the transport's handler holds only a weak pointer; a
        // strong one would make a cycle.
        std::weak_ptr<ResponderImpl> weak = shared_from_this();
        transport_ = Transport::open(io_, [weak](const std::uint8_t* data, std::size_t size,
                                                 const asio::ip::udp::endpoint& from, const Link& link) {
            if (auto self = weak.lock()) self->onPacket(data, size, from, link);
        });
        if (!transport_) return false;
        // Sized before the transport starts, because the handlers index it by link number without
        // checking. It is not resized later, so the numbering of links() must stay as it is here.
        lastMulticast_.resize(transport_->links().size());
        transport_->start();
        // The random wait of 0 to 249 ms keeps hosts that start together, after a power cut for
        // instance, from probing in step.
        startProbing(milliseconds(rng_() % 250));
        return true;
    }

    void goodbye(std::function<void()> done) override {
        // Names that were never announced are in no cache, so there is nothing to withdraw. done
        // is posted rather than called, so it does not run inside goodbye.
        if (stopped_ || !transport_ || !announcedOnce_) {
            stop();
            asio::post(io_, std::move(done));
            return;
        }
        const auto& links = transport_->links();
        auto left = std::make_shared<std::size_t>(links.size());
        auto finish = std::make_shared<std::function<void()>>(std::move(done));
        auto self = shared_from_this();
        // Runs once per link, and the last run stops the responder. Stopping sooner would close
        // the transport while other links still had goodbyes to send. The captured self keeps the
        // object alive until then.
        auto sent = [self, left, finish] {
            if (--*left) return;
            self->stop();
            if (*finish) asio::post(self->io_, std::move(*finish));
        };
        for (std::size_t i = 0; i < links.size(); ++i) {
            auto records = zone_.records(links[i].addresses);
            for (auto& r : records) r.ttl = 0;
            auto packets = responses(records, {});
            if (packets.empty()) {
                sent();
                continue;
            }
            // The link counts as done when its last packet is out.
            for (std::size_t p = 0; p < packets.size(); ++p)
                transport_->multicast(i, packets[p], p + 1 == packets.size() ? std::function<void()>(sent)
                                                                              : std::function<void()>());
        }
        // From here onPacket drops what arrives, so no answer can put the withdrawn records back
        // into caches.
        state_ = State::Leaving;
    }

    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        state_ = State::Stopped;
        // Cancelling does not recall a wait that has already expired: its handler still runs
        // without an error, which is why the handlers test stopped_ too.
        timer_.cancel();
        for (auto& p : pending_) p->timer.cancel();
        pending_.clear();
        if (transport_) transport_->close();
    }

    std::string instanceName() const override { return zone_.instanceName().text(); }
    std::string hostName() const override { return zone_.hostName().text(); }
    bool announced() const override { return state_ == State::Announcing || state_ == State::Announced; }

private:
    // The normal path is Probing, Announcing, Announced. A conflict leads from any of these back
    // to Probing; goodbye leads to Leaving, and stop to Stopped.
    enum class State { Probing, Announcing, Announced, Leaving, Stopped };

    // A multicast reply waiting out its delay. While it is in pending_, suppressDuplicates may
    // take answers from it. The asker is kept to match later packets of the same truncated query.
    struct Pending {
        explicit Pending(asio::io_context& io) : timer(io) {}
        std::size_t link = 0;
        asio::ip::udp::endpoint asker;
        std::vector<dns::Record> answers, additionals;
        bool probe = false;
        asio::steady_timer timer;
    };

    // Responses in as many packets as it takes, answers first.
    std::vector<Transport::Packet> responses(const std::vector<dns::Record>& answers,
                                             const std::vector<dns::Record>& additionals) {
        std::vector<Transport::Packet> out;
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        auto flush = [&] {
            if (m.answers.empty() && m.additionals.empty()) return;
            if (auto bytes = dns::build(m)) out.push_back(std::make_shared<const std::vector<std::uint8_t>>(*bytes));
            m.answers.clear();
            m.additionals.clear();
        };
        // Tries the record in the current message by building all of it. When the result is over
        // kMaxQueryPacket the record is taken back, the message is flushed and the record opens
        // the next one. A record too big by itself therefore goes alone in a packet over the
        // limit.
        auto add = [&](std::vector<dns::Record>& section, const dns::Record& r) {
            section.push_back(r);
            auto bytes = dns::build(m);
            if (bytes && bytes->size() <= kMaxQueryPacket) return;
            section.pop_back();
            flush();
            section.push_back(r);
        };
        for (const auto& r : answers) add(m.answers, r);
        for (const auto& r : additionals) add(m.additionals, r);
        flush();
        return out;
    }

    // Covers the records of all links, because a host with two interfaces on one network hears its
    // own announcement from the other, with that link's addresses, and must not take it for a
    // conflict.
    std::vector<dns::Record> allOurs() const {
        std::vector<dns::Record> out;
        for (const auto& l : transport_->links())
            for (auto& r : zone_.records(l.addresses)) out.push_back(std::move(r));
        return out;
    }

    // The count starts from zero, so the names go through all three probes again however far the
    // last round got.
    void startProbing(Clock::duration delay) {
        state_ = State::Probing;
        probesSent_ = 0;
        after(delay, [](ResponderImpl& self) { self.probeStep(); });
    }

    template <class F>
    void after(Clock::duration delay, F fn) {
        // Setting a new expiry cancels the wait in progress, so at most one step is due at a time.
        // That is how a conflict cuts short a running series of announcements.
        timer_.expires_after(delay);
        std::weak_ptr<ResponderImpl> weak = shared_from_this();
        timer_.async_wait([weak, fn](const std::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->stopped_) return;
            fn(*self);
        });
    }

    void probeStep() {
        if (probesSent_ == kProbes) {
            state_ = State::Announcing;
            announcementsSent_ = 0;
            announceStep();
            // Called after the first announcement is handed to the transport, and again after each
            // later round of probing, so the callback must accept repeated calls.
            if (announced_) announced_(zone_.instanceName().text(), zone_.hostName().text());
            return;
        }
        const auto& links = transport_->links();
        for (std::size_t i = 0; i < links.size(); ++i) {
            if (auto bytes = dns::build(zone_.probe(links[i].addresses, transport_->alone())))
                transport_->multicast(i, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
        }
        ++probesSent_;
        after(kProbeInterval, [](ResponderImpl& self) { self.probeStep(); });
    }

    void announceStep() {
        const auto& links = transport_->links();
        const auto now = Clock::now();
        for (std::size_t i = 0; i < links.size(); ++i) {
            auto records = zone_.records(links[i].addresses);
            // Announcements count against the rate limit: a query arriving half a second later
            // gets no second multicast of the same records.
            for (const auto& r : records) lastMulticast_[i][recordKey(r)] = now;
            for (auto& p : responses(records, {})) transport_->multicast(i, p);
        }
        announcedOnce_ = true;
        if (++announcementsSent_ >= kAnnouncements) {
            state_ = State::Announced;
            return;
        }
        // The waits are 1 << 0 = 1 s and 1 << 1 = 2 s, so the three announcements go out at 0, 1
        // and 3 s.
        after(seconds(1 << (announcementsSent_ - 1)), [](ResponderImpl& self) { self.announceStep(); });
    }

    // `names` is a set of Zone's bits. Whichever name is disputed, both are probed again, since
    // one probe carries the two.
    void conflict(unsigned names) {
        // RFC 6762 9: names already announced are probed again as they are;
        // only a conflict while probing renames. Of two responders that meet
        // (segments joined) and both hear the other, only the one that loses
        // the probe tiebreak then renames.
        if (state_ == State::Probing) {
            if (names & Zone::kInstance) zone_.renameInstance();
            if (names & Zone::kHost) zone_.renameHost();
        }
        // RFC 6762 8.1: after fifteen conflicts in ten seconds, slow down.
        const auto now = Clock::now();
        // The current conflict is counted too, so the fifteenth within ten seconds is the first to
        // wait 5 s; the earlier ones wait under 250 ms.
        conflictTimes_.push_back(now);
        while (!conflictTimes_.empty() && now - conflictTimes_.front() > seconds(10)) conflictTimes_.pop_front();
        startProbing(conflictTimes_.size() >= 15 ? Clock::duration(seconds(5)) : Clock::duration(milliseconds(rng_() % 250)));
    }

    void onPacket(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& from, const Link& link) {
        if (stopped_ || state_ == State::Leaving) return;
        auto m = dns::parse(data, size);
        if (!m || !acceptable(*m)) return;
        std::size_t li = 0;
        while (li < transport_->links().size() && &transport_->links()[li] != &link) ++li;
        // The link's position is the index into lastMulticast_, so a packet whose link is not in
        // the list is dropped.
        if (li == transport_->links().size()) return;

        if (m->response()) {
            // Genuine mDNS responses come from port 5353; one from another port may neither force
            // a rename nor suppress an answer.
            if (from.port() != kMdnsPort) return;
            if (unsigned names = zone_.conflicts(*m, allOurs())) {
                conflict(names);
                return;
            }
            suppressDuplicates(*m, nullptr);
            return;
        }
        // RFC 6762 7.2: the known answers of a truncated query come after it.
        suppressDuplicates(*m, &from);
        // While probing, the names are not yet ours to answer for. A query then matters only for
        // the records it proposes, which may beat ours.
        if (state_ == State::Probing) {
            if (zone_.lostTiebreak(*m, link.addresses) != Zone::kNone) {
                // RFC 6762 8.2: the loser waits a second and probes again; by
                // then the winner defends its name and the loser renames.
                startProbing(seconds(1));
            }
            return;
        }
        auto answer = zone_.answer(*m, link.addresses);
        if (answer.answers.empty()) return;
        // A query from another port comes from a plain DNS resolver, which listens only for a
        // direct reply.
        if (from.port() != kMdnsPort) {
            legacyReply(*m, answer, li, from);
            return;
        }
        // A probe is answered by multicast even if it asks for unicast, and a truncated query has
        // to wait for the rest of its known answers.
        if (!answer.probe && !m->truncated() && wantsUnicast(*m)) {
            unicastReply(answer, li, from);
            return;
        }
        auto p = std::make_shared<Pending>(io_);
        p->link = li;
        p->asker = from;
        p->answers = std::move(answer.answers);
        p->additionals = std::move(answer.additionals);
        p->probe = answer.probe;
        Clock::duration delay = milliseconds(0);
        // That is 400 to 500 ms for a truncated query and 20 to 120 ms for shared records, which
        // other responders may answer too. Unique records and probes get no delay, as nobody else
        // should be answering.
        if (m->truncated()) delay = milliseconds(400 + rng_() % 101);  // more known answers are coming
        else if (answer.shared && !answer.probe) delay = milliseconds(20 + rng_() % 101);
        pending_.push_back(p);
        p->timer.expires_after(delay);
        std::weak_ptr<ResponderImpl> weak = shared_from_this();
        // The handler holds p because the timer is a member of it; the responder is held weakly,
        // so a waiting reply does not prolong its life.
        p->timer.async_wait([weak, p](const std::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->stopped_) return;
            self->sendPending(p);
        });
    }

    // RFC 6762 7.4: another responder already sent what we were about to
    // (`asker` null); or the asker, in a later packet, says it knows it.
    void suppressDuplicates(const dns::Message& m, const asio::ip::udp::endpoint* asker) {
        for (auto& p : pending_) {
            if (asker && p->asker != *asker) continue;
            auto& a = p->answers;
            a.erase(std::remove_if(a.begin(), a.end(),
                                   [&](const dns::Record& r) {
                                       for (const auto& x : m.answers)
                                           if (dns::sameRecord(x, r) && std::uint64_t{x.ttl} * 2 >= r.ttl) return true;
                                       return false;
                                   }),
                    a.end());
        }
    }

    void sendPending(const std::shared_ptr<Pending>& p) {
        pending_.remove(p);
        // A conflict may have restarted probing during the delay, and the queued records may then
        // carry a name we have given up.
        if (state_ != State::Announcing && state_ != State::Announced) return;
        const auto now = Clock::now();
        auto& last = lastMulticast_[p->link];
        const auto limit = p->probe ? Clock::duration(kProbeRateLimit) : Clock::duration(kRateLimit);
        std::vector<dns::Record> answers;
        for (const auto& r : p->answers) {
            auto it = last.find(recordKey(r));
            if (it != last.end() && now - it->second < limit) continue;
            answers.push_back(r);
        }
        // Additionals only accompany answers. When suppression or the rate limit has removed every
        // answer, nothing is sent.
        if (answers.empty()) return;
        for (const auto& r : answers) last[recordKey(r)] = now;
        for (const auto& r : p->additionals) last[recordKey(r)] = now;
        for (auto& packet : responses(answers, p->additionals)) transport_->multicast(p->link, packet);
    }

    // One such question is enough to have the whole query treated as asking for unicast.
    static bool wantsUnicast(const dns::Message& query) {
        for (const auto& q : query.questions)
            if (q.unicastResponse) return true;
        return false;
    }

    // RFC 6762 5.4: a question that asks for a unicast reply is answered at
    // once, without the shared-record delay (only the asker gets it, so no
    // other responder's answer collides with it). A record not multicast on
    // this link within a quarter of its TTL is multicast instead, so that
    // every cache on the link is refreshed; the rest goes to the asker. An
    // additional record not multicast that recently is multicast as well
    // (the asker still gets its copy): a responder that claims the same name
    // with other data hears it, and the two settle who keeps the name.
    void unicastReply(const Zone::Answer& answer, std::size_t link, const asio::ip::udp::endpoint& to) {
        if (state_ != State::Announcing && state_ != State::Announced) return;
        const auto now = Clock::now();
        auto& last = lastMulticast_[link];
        auto recent = [&](const dns::Record& r) {
            auto it = last.find(recordKey(r));
            // The TTL is in seconds, so a quarter of it is ttl * 250 ms: 30 s for a TTL of 120.
            return it != last.end() && now - it->second < milliseconds(std::uint64_t{r.ttl} * 250);
        };
        std::vector<dns::Record> unicast, multicast;
        for (const auto& r : answer.answers) (recent(r) ? unicast : multicast).push_back(r);
        if (!multicast.empty()) {
            // The rate limit is not applied here, but the times are stored, so a delayed reply due
            // within the next second leaves these records out.
            for (const auto& r : multicast) last[recordKey(r)] = now;
            for (const auto& r : answer.additionals) last[recordKey(r)] = now;
            for (auto& packet : responses(multicast, answer.additionals)) transport_->multicast(link, packet);
        } else {
            std::vector<dns::Record> stale;
            for (const auto& r : answer.additionals)
                if (!recent(r)) stale.push_back(r);
            for (const auto& r : stale) last[recordKey(r)] = now;
            if (!stale.empty())
                for (auto& packet : responses({}, stale)) transport_->multicast(link, packet);
        }
        // If some answers were multicast, the additionals went with them and the unicast packet
        // omits them; otherwise they travel here.
        if (!unicast.empty())
            for (auto& packet : responses(unicast, multicast.empty() ? answer.additionals : std::vector<dns::Record>{}))
                transport_->unicast(link, to, packet);
    }

    // A plain resolver matches a reply by its id and questions, so both are repeated. The
    // cache-flush bit is cleared because it has a meaning only in mDNS, and a TTL of 120 becomes
    // 10. Everything goes into one message, without the splitting that responses does.
    void legacyReply(const dns::Message& query, const Zone::Answer& answer, std::size_t link,
                     const asio::ip::udp::endpoint& to) {
        dns::Message m;
        m.id = query.id;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.questions = query.questions;
        auto legacy = [](dns::Record r) {
            r.cacheFlush = false;
            r.ttl = std::min(r.ttl, kLegacyTtl);
            return r;
        };
        for (const auto& r : answer.answers) m.answers.push_back(legacy(r));
        for (const auto& r : answer.additionals) m.additionals.push_back(legacy(r));
        if (auto bytes = dns::build(m))
            transport_->unicast(link, to, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
    }

    asio::io_context& io_;
    Zone zone_;
    asio::steady_timer timer_;
    std::minstd_rand rng_;
    std::shared_ptr<Transport> transport_;
    State state_ = State::Probing;
    bool stopped_ = false;
    bool announcedOnce_ = false;
    int probesSent_ = 0;
    int announcementsSent_ = 0;
    std::deque<Clock::time_point> conflictTimes_;
    std::list<std::shared_ptr<Pending>> pending_;
    std::vector<std::map<std::string, Clock::time_point>> lastMulticast_;
    Announced announced_;
};

}  // namespace

std::shared_ptr<Responder> Responder::create(asio::io_context& io, ResponderConfig config) {
    return std::make_shared<ResponderImpl>(io, std::move(config));
}

}  // namespace tandem::mdns
