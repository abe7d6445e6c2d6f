/*
 * Turns the products, server keys and devices held in Redis into a relay configuration and hands
 * each accepted snapshot to a watcher. readRegistryAtStart does this on a link of its own, while
 * RedisRegistry hangs check() on the worker's tick: it reads the version, then the whole registry,
 * then calls deliver(), which posts to the io_context. A snapshot delivered while nobody watches
 * is parked in unwatched_, where initial() or watch() picks it up, so initial() has to come before
 * watch(). The callback, the limits and the parked snapshot are shared under mutex_.
 */
#include "redis_registry.hpp"

#include <thread>

#include "config_loader.hpp"
#include "log.hpp"
#include "redis_keys.hpp"

namespace tandem::relay_server {

using nlohmann::json;

json readRegistry(RedisLink& link) {
    std::vector<std::string> products =
        replyStrings(link.run({"SMEMBERS", redis_keys::kProducts}, kRegistryReplyBound).get());
    // Redis gives set members in no fixed order; sorting keeps the document the same for the same
    // products.
    std::sort(products.begin(), products.end());
    std::vector<RedisCommand> reads;
    for (const auto& p : products) {
        reads.push_back({"SMEMBERS", redis_keys::serverKeys(p)});
        reads.push_back({"HGETALL", redis_keys::devices(p)});
    }
    // Two replies come back per product, so product i has its server keys at 2i and its devices at
    // 2i + 1. The bound applies to each reply, not to their sum.
    auto replies = link.runAll(reads, kRegistryReplyBound);
    json doc = {{"products", json::array()}, {"devices", json::array()}};
    for (std::size_t i = 0; i < products.size(); ++i) {
        auto keys = replyStrings(replies[2 * i].get());
        std::sort(keys.begin(), keys.end());
        doc["products"].push_back({{"productId", products[i]}, {"serverKeys", keys}});
        auto pairs = replyStrings(replies[2 * i + 1].get());
        // HGETALL's reply is read as a flat list: d1, f1, d2, f2 gives devices d1 and d2.
        for (std::size_t k = 0; k + 1 < pairs.size(); k += 2)
            doc["devices"].push_back(
                {{"productId", products[i]}, {"deviceId", pairs[k]}, {"fingerprint", pairs[k + 1]}});
    }
    return doc;
}

relay::RelayConfig loadRegistry(RedisLink& link, const relay::RelayLimits& limits) {
    std::string text;
    try {
        text = readRegistry(link).dump();
    } catch (const json::exception&) {
        // dump() throws on invalid UTF-8. As a ConfigError it counts as a bad registry, which
        // check() survives by keeping the previous snapshot.
        throw relay::ConfigError("an id or a server key in Redis is not UTF-8");
    }
    relay::RelayConfig config = relay::parseRelayConfig(text);
    // Set after parsing, since the document built from Redis carries no limits.
    config.limits = limits;
    return config;
}

relay::RelayConfig readRegistryAtStart(const RedisAddress& address, const RedisTiming& timing,
                                       const relay::RelayLimits& limits, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool said = false;
    for (;;) {
        try {
            RedisLink link(address, timing.commandBound);
            return loadRegistry(link, limits);
        } catch (const relay::ConfigError& e) {
            throw std::runtime_error("the registry in Redis " + address.describe() + " does not load: " + e.what());
        } catch (const RedisError& e) {
            if (e.refused) throw std::runtime_error("Redis " + address.describe() + " refused the relay: " + e.what());
            // Gives up when the next attempt would start at or past the deadline. With a timeout
            // of 30 s and a retry of 5 s, a failure at 24 s is tried again, one at 25 s is not.
            if (std::chrono::steady_clock::now() + timing.retry >= deadline)
                throw std::runtime_error("Redis " + address.describe() + " unreachable for " +
                                         std::to_string(timeout.count() / 1000) + " s (" + e.what() + ")");
            if (!said) logWarning("Redis " + address.describe() + " unreachable (" + e.what() + "); waiting for it");
            said = true;
        }
        std::this_thread::sleep_for(timing.retry);
    }
}

RedisRegistry::RedisRegistry(RedisWorker& worker, asio::io_context& io, relay::RelayLimits limits)
    : worker_(worker), io_(io), limits_(limits) {
    // A new connection may lead to a Redis with other data under the same version, so the next
    // check reads everything whatever the version says.
    worker_.onConnected([this](RedisLink&) { invalid_ = true; });
    worker_.onTick([this](RedisLink& link) { check(link); });
}

relay::RelayConfig RedisRegistry::initial() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto bound = 3 * worker_.timing().commandBound + worker_.timing().tick;
    if (loaded_.wait_for(lock, bound, [this] { return unwatched_.has_value(); })) {
        relay::RelayConfig config = std::move(*unwatched_);
        // Emptied so that watch() does not hand over the same snapshot a second time; one read
        // between the two calls is parked afresh.
        unwatched_.reset();
        return config;
    }
    logLine("no registry from Redis yet: every device and client is refused until it comes");
    relay::RelayConfig empty;
    empty.limits = limits_;
    return empty;
}

void RedisRegistry::watch(Changed changed) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ = std::move(changed);
    if (unwatched_) {
        // Posted with the mutex held, so a snapshot that deliver() brings meanwhile is posted
        // after this older one.
        asio::post(io_, [changed = changed_, config = std::move(*unwatched_)]() mutable { changed(std::move(config)); });
        unwatched_.reset();
    }
}

void RedisRegistry::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls already posted hold their own copy of the callback and are not withdrawn; later
    // snapshots are parked again.
    changed_ = nullptr;
}

void RedisRegistry::invalidate() {
    invalid_ = true;
    worker_.wake();
}

relay::RelayLimits RedisRegistry::limits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

void RedisRegistry::setLimits(const relay::RelayLimits& limits) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limits_ = limits;
    }
    // The limits travel inside the snapshot, so the watcher gets new ones only through another
    // read, even at an unchanged version.
    invalidate();
}

void RedisRegistry::check(RedisLink& link) {
    // Read before the registry: a change committed during the read raises the counter past this
    // value, and the next check reads again.
    const std::string version = replyString(link.run({"GET", redis_keys::kVersion}).get());
    // Cleared before the read, so that an invalidate() arriving during it is kept for the next
    // check.
    const bool invalid = invalid_.exchange(false);
    // A missing counter reads as "", which is also what version_ starts as; invalid_ starting true
    // is what forces the first read.
    if (!invalid && version == version_) return;
    try {
        relay::RelayConfig config = loadRegistry(link, limits());
        // Only the loss of devices needs confirming: an empty first snapshot passes, as
        // lastDevices_ is still 0.
        if (config.devices.empty() && lastDevices_ > 0 && !emptyConfirmed(link, version)) {
            invalid_ = true;  // read again on the next tick
            return;
        }
        if (emptySince_ && !config.devices.empty())
            logWarning("the registry in Redis has devices again: " + sizeOf(config));
        emptySince_.reset();
        version_ = version;
        lastError_.clear();
        lastDevices_ = config.devices.size();
        deliver(std::move(config));
    } catch (const relay::ConfigError& e) {
        // Without this a broken registry would be read and parsed on every tick. An invalidate()
        // or a new connection still forces a read.
        version_ = version;  // not read again until it changes
        const std::string why = e.what();
        if (why != lastError_)
            logLine("registry in Redis not loaded, the previous one stays: " + why);
        lastError_ = why;
    }
}

bool RedisRegistry::emptyConfirmed(RedisLink& link, const std::string& version) {
    std::string cleared;
    try {
        cleared = replyString(link.run({"GET", redis_keys::kCleared}).get());
    } catch (const RedisError& e) {
        if (!e.refused) throw;  // an ACL without the key: only the pause confirms
    }
    // A Redis without its data has neither key, and two empty strings must not pass for a clear. A
    // clear at version 41 does not confirm an empty registry at 42 either.
    if (!cleared.empty() && cleared == version) {
        logWarning("the registry in Redis was cleared: every device is detached");
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    const long long pause = std::chrono::duration_cast<std::chrono::seconds>(worker_.timing().emptyConfirm).count();
    // The first sighting only starts the clock. With a pause of 60 s, a check 59 s later still
    // says no, and one at 60 s says yes.
    if (!emptySince_) {
        emptySince_ = now;
        logWarning("the registry in Redis is empty, but the last one read had " + std::to_string(lastDevices_) +
                   " devices: not applied, no device is detached; read again for " + std::to_string(pause) +
                   " s (Redis restarted without its data? \"tandem-relay registry import\" restores a backup; "
                   "\"tandem-relay registry clear\" applies an empty registry at once)");
        return false;
    }
    if (now - *emptySince_ < worker_.timing().emptyConfirm) return false;
    logWarning("the registry in Redis is still empty after " + std::to_string(pause) +
               " s: applied, every device is detached");
    return true;
}

void RedisRegistry::deliver(relay::RelayConfig config) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !everLoaded_;
    everLoaded_ = true;
    if (!changed_) {
        unwatched_ = std::move(config);
        loaded_.notify_all();
        return;
    }
    // Taken before the capture below moves config away.
    const std::string size = sizeOf(config);
    // post() never runs the handler inline, so the watcher is not called under mutex_ or on the
    // worker thread.
    asio::post(io_, [changed = changed_, config = std::move(config), size, first]() mutable {
        changed(std::move(config));
        logLine(std::string(first ? "registry read from Redis: " : "registry reloaded from Redis: ") + size);
    });
}

}  // namespace tandem::relay_server
