/*
 * Keeps resolved instances by name behind one mutex and hands their endpoints to callers in two
 * ways. lookup reads what is already stored, while watch registers a callback that take runs on
 * later news. Expired entries stay in the map until a full cache makes take sweep them, so lookup
 * checks expiry itself and size may count stale entries.
 */
#include "mdns/shared_cache.hpp"

namespace tandem::mdns {

SharedCache& SharedCache::instance() {
    static SharedCache* cache = new SharedCache();
    return *cache;
}

void SharedCache::take(Action action, const ServiceInfo& info) {
    std::vector<Watcher> notify;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs before the action is looked at, so a removal drops the departed name as well.
        if (!info.departed.empty()) entries_.erase(info.departed);
        if (action == Action::Remove) {
            entries_.erase(info.instance);
            return;
        }
        if (info.endpoints.empty()) return;
        // Only a new name at the limit needs room; a known one is overwritten even when full. If
        // the sweep frees nothing, the newcomer is dropped and no watcher hears of it.
        if (!entries_.count(info.instance) && entries_.size() >= maxEntries_) {
            dropExpired(Clock::now());
            if (entries_.size() >= maxEntries_) return;
        }
        entries_[info.instance] = Entry{info.productId, info.deviceId, info.endpoints, info.expiry};
        for (const auto& [id, w] : watches_)
            if (w.productId == info.productId && w.deviceId == info.deviceId) notify.push_back(w.watcher);
    }
    // The callbacks run on copies after the lock is released: the mutex is not recursive, so a
    // watcher calling lookup or unwatch under it would deadlock.
    for (const auto& w : notify) w(info.endpoints);
}

SharedCache::Endpoints SharedCache::lookup(const std::string& productId, const std::string& deviceId,
                                           Clock::time_point now) const {
    Endpoints out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [instance, e] : entries_)
        if (e.productId == productId && e.deviceId == deviceId && e.expiry > now)
            out.insert(out.end(), e.endpoints.begin(), e.endpoints.end());
    return out;
}

std::uint64_t SharedCache::watch(const std::string& productId, const std::string& deviceId, Watcher watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = nextWatch_++;
    watches_[id] = Watch{productId, deviceId, std::move(watcher)};
    return id;
}

void SharedCache::unwatch(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.erase(id);
}

std::size_t SharedCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void SharedCache::dropExpired(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expiry <= now) it = entries_.erase(it);
        else ++it;
    }
}

}  // namespace tandem::mdns
