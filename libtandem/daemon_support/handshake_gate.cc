#include "daemon_support/handshake_gate.hpp"

#include <algorithm>

namespace tandem::daemon {

std::size_t HandshakeGate::pendingFrom(const std::string& source) const {
    auto it = perSource_.find(source);
    return it == perSource_.end() ? 0 : it->second;
}

std::uint64_t HandshakeGate::admit(const std::string& source, Drop drop) {
    const std::size_t perSource = std::max<std::size_t>(1, limits_.perSource);
    const std::size_t total = std::max<std::size_t>(1, limits_.total);
    while (pendingFrom(source) >= perSource) {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e.second.source == source; });
        if (it == entries_.end()) break;
        evict(it);
    }
    while (entries_.size() >= total) evict(entries_.begin());
    const std::uint64_t ticket = next_++;
    entries_.emplace(ticket, Entry{source, std::move(drop)});
    ++perSource_[source];
    return ticket;
}

void HandshakeGate::release(std::uint64_t ticket) {
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    auto count = perSource_.find(it->second.source);
    if (count != perSource_.end() && --count->second == 0) perSource_.erase(count);
    entries_.erase(it);
}

void HandshakeGate::evict(std::map<std::uint64_t, Entry>::iterator it) {
    // Out of the table before the drop runs: the drop may call release().
    Drop drop = std::move(it->second.drop);
    release(it->first);
    ++dropped_;
    if (drop) drop();
}

}  // namespace tandem::daemon
