#include "daemon_support/handshake_gate.hpp"

#include "daemon_support/penalty_box.hpp"

#include <algorithm>

namespace tandem::daemon {
namespace {
// Entries looked at to find a stale one: enough to find one among many
// attackers' at once, few enough to cost nothing per accept.
constexpr int kSample = 8;
}  // namespace

std::size_t HandshakeGate::pendingFrom(const std::string& source) const {
    auto it = perSource_.find(source);
    return it == perSource_.end() ? 0 : it->second;
}

std::string HandshakeGate::prefixOf(const std::string& source) const {
    return PenaltyBox::prefixOf(source, limits_.ipv4Prefix);
}

std::size_t HandshakeGate::startLevel() const {
    const std::size_t total = std::max<std::size_t>(1, limits_.total);
    return limits_.start ? std::min(limits_.start, total) : total / 2;
}

HandshakeGate::Entries::iterator HandshakeGate::stalest(Clock::time_point now, const std::string* source,
                                                        const std::string* prefix) {
    auto look = [&](Entries::iterator it) {
        Entry& e = it->second;
        if (e.progress) {
            const std::uint64_t p = e.progress();
            if (p != e.seen) {
                e.seen = p;
                e.moved = now;
                ++e.moves;
            }
        }
    };
    auto better = [](Entries::iterator a, Entries::iterator b) {
        // Fewest steps made, then the longest since the last, then the oldest.
        const Entry& x = a->second;
        const Entry& y = b->second;
        if (x.moves != y.moves) return x.moves < y.moves;
        return x.moved < y.moved || (x.moved == y.moved && a->first < b->first);
    };
    Entries::iterator best = entries_.end();
    if (source || prefix) {
        // A source's or a prefix's own: the oldest few of them, and the stalest of those.
        int looked = 0;
        for (auto it = entries_.begin(); it != entries_.end() && looked < kSample; ++it) {
            if ((source && it->second.source != *source) || (prefix && it->second.prefix != *prefix)) continue;
            ++looked;
            look(it);
            if (best == entries_.end() || better(it, best)) best = it;
        }
        return best;
    }
    if (entries_.size() <= std::size_t(kSample)) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            look(it);
            if (best == entries_.end() || better(it, best)) best = it;
        }
        return best;
    }
    for (int i = 0; i < kSample; ++i) {
        const std::uint64_t t = tickets_[std::uniform_int_distribution<std::size_t>(0, tickets_.size() - 1)(random_)];
        auto it = entries_.find(t);
        look(it);
        if (best == entries_.end() || better(it, best)) best = it;
    }
    return best;
}

std::uint64_t HandshakeGate::admit(const std::string& source, Drop drop, Progress progress, Clock::time_point now,
                                   bool spared) {
    const std::size_t perSource = std::max<std::size_t>(1, limits_.perSource);
    const std::size_t perPrefix = std::max<std::size_t>(perSource, limits_.perPrefix ? limits_.perPrefix : 4 * perSource);
    const std::size_t total = std::max<std::size_t>(1, limits_.total);
    const std::string prefix = prefixOf(source);
    // The source, then its prefix, pays for its own newcomers.
    while (!spared && pendingFrom(source) >= perSource) {
        auto it = stalest(now, &source, nullptr);
        if (it == entries_.end()) break;
        evict(it);
    }
    for (auto count = perPrefix_.find(prefix); !spared && count != perPrefix_.end() && count->second >= perPrefix;
         count = perPrefix_.find(prefix)) {
        auto it = stalest(now, nullptr, &prefix);
        if (it == entries_.end()) break;
        evict(it);
    }
    const std::size_t start = startLevel();
    const auto mine = perPrefix_.find(prefix);
    if (!spared && entries_.size() >= start && start < total && mine != perPrefix_.end()) {
        // Refused at random, from none at the start level to half at full;
        // never a prefix with nothing pending, such as one good client's.
        const double fill = double(entries_.size() - start) / double(total - start);
        if (std::uniform_real_distribution<double>(0, 1)(random_) < 0.5 * std::min(1.0, fill)) {
            ++refused_;
            return 0;
        }
    }
    while (entries_.size() >= total) evict(stalest(now, nullptr, nullptr));
    const std::uint64_t ticket = next_++;
    Entry e{source, prefix, std::move(drop), std::move(progress), 0, 0, now, tickets_.size()};
    if (e.progress) e.seen = e.progress();
    entries_.emplace(ticket, std::move(e));
    tickets_.push_back(ticket);
    ++perSource_[source];
    ++perPrefix_[prefix];
    return ticket;
}

void HandshakeGate::release(std::uint64_t ticket) {
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    auto count = perSource_.find(it->second.source);
    if (count != perSource_.end() && --count->second == 0) perSource_.erase(count);
    auto inPrefix = perPrefix_.find(it->second.prefix);
    if (inPrefix != perPrefix_.end() && --inPrefix->second == 0) perPrefix_.erase(inPrefix);
    // The last ticket takes the released one's place.
    const std::size_t index = it->second.index;
    tickets_[index] = tickets_.back();
    tickets_.pop_back();
    if (index < tickets_.size()) entries_.find(tickets_[index])->second.index = index;
    entries_.erase(it);
}

void HandshakeGate::evict(Entries::iterator it) {
    if (it == entries_.end()) return;
    // Out of the table before the drop runs: the drop may call release().
    Drop drop = std::move(it->second.drop);
    release(it->first);
    ++dropped_;
    if (drop) drop();
}

}  // namespace tandem::daemon
