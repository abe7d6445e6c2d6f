#include "daemon_support/penalty_box.hpp"

#include <algorithm>
#include <cmath>

#include <asio/ip/address.hpp>

namespace tandem::daemon {

std::string PenaltyBox::sourceOf(const std::string& address) {
    std::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec || !a.is_v6() || a.to_v6().is_v4_mapped()) return address;
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

double PenaltyBox::decayed(const Source& s, Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double, std::milli>(now - s.updated).count();
    if (elapsed <= 0) return s.score;
    return s.score * std::exp2(-elapsed / static_cast<double>(limits_.halfLife.count()));
}

void PenaltyBox::makeRoom(Clock::time_point now) {
    while (sources_.size() >= std::max<std::size_t>(1, limits_.maxSources)) {
        auto calmest = std::min_element(sources_.begin(), sources_.end(), [&](const auto& a, const auto& b) {
            return decayed(a.second, now) < decayed(b.second, now);
        });
        sources_.erase(calmest);
    }
}

std::optional<PenaltyBox::Summary> PenaltyBox::failed(const std::string& source, Clock::time_point now) {
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        makeRoom(now);
        it = sources_.emplace(source, Source{}).first;
        it->second.updated = now;
    }
    Source& s = it->second;
    s.score = decayed(s, now) + 1;
    s.updated = now;
    std::chrono::milliseconds wait{0};
    if (s.score > limits_.freeFailures) {
        const double points = std::min(s.score - limits_.freeFailures - 1, 30.0);
        const double ms = std::min(static_cast<double>(limits_.firstWait.count()) * std::exp2(std::max(points, 0.0)),
                                   static_cast<double>(limits_.maxWait.count()));
        wait = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
        s.until = std::max(s.until, now + wait);
    }
    ++s.unreported;
    if (s.everReported && now - s.reported < limits_.summaryEvery) return std::nullopt;
    Summary out{s.unreported, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  s.until > now ? s.until - now : Clock::duration::zero())};
    s.unreported = 0;
    s.reported = now;
    s.everReported = true;
    return out;
}

bool PenaltyBox::shutOut(const std::string& source, Clock::time_point now) const {
    auto it = sources_.find(source);
    return it != sources_.end() && it->second.until > now;
}

}  // namespace tandem::daemon
