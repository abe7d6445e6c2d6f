/*
 * Keeps a decaying failure score for each source and each prefix, and turns a score above its
 * allowance into a time until which that key is shut out. A failure updates the source's entry,
 * then the prefix's entry in a separate map, and may yield a summary. Asking whether a key is shut
 * out only reads the maps. Scores are decayed when used, so no timer is needed.
 */
#include "daemon_support/penalty_box.hpp"

#include <algorithm>
#include <cmath>

#include <asio/ip/address.hpp>

namespace tandem::daemon {

std::string PenaltyBox::sourceOf(const std::string& address) {
    std::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    // Text that is no address serves as its own key, as do IPv4 and IPv4-mapped addresses.
    if (ec || !a.is_v6() || a.to_v6().is_v4_mapped()) return address;
    auto bytes = a.to_v6().to_bytes();
    // Clears the lower 64 bits, so all addresses of one /64 share a key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

double PenaltyBox::decayed(const Source& s, Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double, std::milli>(now - s.updated).count();
    if (elapsed <= 0) return s.score;
    // With a half-life of 30 s, a score of 4 is 2 after 30 s and 1 after 60 s.
    return s.score * std::exp2(-elapsed / static_cast<double>(limits_.halfLife.count()));
}

std::string PenaltyBox::prefixOf(const std::string& address, unsigned ipv4Bits) {
    std::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec) return address;
    // A mapped address is unwrapped first, so it counts under the same prefix as its plain IPv4
    // form.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (!a.is_v4()) return sourceOf(address);
    const unsigned bits = std::min(32u, ipv4Bits);
    // Shifting a 32-bit value by 32 is undefined, so zero bits is a case of its own. 24 bits give
    // 0xFFFFFF00.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return asio::ip::address_v4(a.to_v4().to_uint() & mask).to_string() + "/" + std::to_string(bits);
}

void PenaltyBox::makeRoom(Sources& sources, Clock::time_point now) {
    // The floor of 1 ends the loop at an empty map, where there would be nothing to erase. Scores
    // are compared as decayed to the same moment, since stored ones date from different times.
    while (sources.size() >= std::max<std::size_t>(1, limits_.maxSources)) {
        auto calmest = std::min_element(sources.begin(), sources.end(), [&](const auto& a, const auto& b) {
            return decayed(a.second, now) < decayed(b.second, now);
        });
        sources.erase(calmest);
    }
}

PenaltyBox::Source& PenaltyBox::score(Sources& sources, const std::string& key, double freeFailures,
                                      Clock::time_point now) {
    auto it = sources.find(key);
    if (it == sources.end()) {
        makeRoom(sources, now);
        it = sources.emplace(key, Source{}).first;
        it->second.updated = now;
    }
    Source& s = it->second;
    // The old score must be decayed before the new point is added and the time stamped; otherwise
    // the point would decay for time before it existed.
    s.score = decayed(s, now) + 1;
    s.updated = now;
    if (s.score > freeFailures) {
        // With 5 free failures and a first wait of 100 ms, a score of 6 waits 100 ms, 7 waits 200
        // ms and 9 waits 800 ms. A score between 5 and 6 would give a negative exponent and is
        // raised to 0; the cap of 30 bounds the power.
        const double points = std::min(s.score - freeFailures - 1, 30.0);
        const double ms = std::min(static_cast<double>(limits_.firstWait.count()) * std::exp2(std::max(points, 0.0)),
                                   static_cast<double>(limits_.maxWait.count()));
        // A wait is only ever extended, never shortened by a later failure with a lower score.
        s.until = std::max(s.until, now + std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }
    return s;
}

std::optional<PenaltyBox::Summary> PenaltyBox::failed(const std::string& source, const std::string& prefix,
                                                      Clock::time_point now) {
    Source& s = score(sources_, source, limits_.freeFailures, now);
    // The prefix's wait holds for each of its sources: the summary says the longer.
    Clock::time_point until = s.until;
    if (!prefix.empty() && prefix != source)
        until = std::max(until, score(prefixes_, prefix, limits_.prefixFreeFailures, now).until);
    ++s.unreported;
    // A source's first failure is reported at once; later ones are counted until the interval has
    // passed.
    if (s.everReported && now - s.reported < limits_.summaryEvery) return std::nullopt;
    Summary out{s.unreported, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until > now ? until - now : Clock::duration::zero())};
    s.unreported = 0;
    s.reported = now;
    s.everReported = true;
    return out;
}

bool PenaltyBox::waits(const Sources& sources, const std::string& key, Clock::time_point now) {
    // Looks up without inserting, so asking about an unknown key does not use up room. The wait is
    // over at `until` itself.
    auto it = sources.find(key);
    return it != sources.end() && it->second.until > now;
}

bool PenaltyBox::shutOut(const std::string& source, const std::string& prefix, Clock::time_point now) const {
    return waits(sources_, source, now) || (!prefix.empty() && waits(prefixes_, prefix, now));
}

}  // namespace tandem::daemon
