// The registry in Redis (keys in redis_keys.hpp). The relay keeps a snapshot
// and reads the whole registry again when its version changes: the registry
// command raises the version and announces it on a channel, which wakes the
// check at once; a check every tick catches an announcement missed while the
// subscription was down. While Redis is unreachable the last snapshot stays.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "redis_worker.hpp"
#include "registry.hpp"

namespace tandem::relay_server {

// The registry as the configuration file would hold it: {"products":[...],"devices":[...]}.
nlohmann::json readRegistry(RedisLink& link);
// Read and checked as a configuration file is; throws RedisError or relay::ConfigError.
relay::RelayConfig loadRegistry(RedisLink& link, const relay::RelayLimits& limits);
// The registry as a relay starts with it, read on a link of its own: tried
// again while Redis cannot be reached, up to `timeout`. Throws
// std::runtime_error with the reason when Redis refuses (a wrong password,
// NOPERM), stays unreachable, or holds a registry that does not load.
relay::RelayConfig readRegistryAtStart(const RedisAddress& address, const RedisTiming& timing,
                                       const relay::RelayLimits& limits, std::chrono::milliseconds timeout);

class RedisRegistry : public Registry {
public:
    RedisRegistry(RedisWorker& worker, asio::io_context& io, relay::RelayLimits limits);
    // The first snapshot read, waiting for it within a bound; an empty one
    // (every client and device refused) when Redis does not answer by then.
    relay::RelayConfig initial() override;
    void watch(Changed changed) override;
    void stop() override;
    // A change was announced; thread-safe.
    void invalidate();
    // Limits for the snapshots from now on (the registry is read again); thread-safe.
    void setLimits(const relay::RelayLimits& limits);

private:
    void check(RedisLink& link);
    // Whether an empty registry of `version` may be applied now.
    bool emptyConfirmed(RedisLink& link, const std::string& version);
    void deliver(relay::RelayConfig config);
    relay::RelayLimits limits();

    RedisWorker& worker_;
    asio::io_context& io_;
    relay::RelayLimits limits_;  // guarded
    std::atomic<bool> invalid_{true};
    // The worker thread's only:
    std::string version_;
    std::string lastError_;
    std::size_t lastDevices_ = 0;  // in the last snapshot delivered
    std::optional<std::chrono::steady_clock::time_point> emptySince_;
    // Guarded: snapshots read before anyone watches.
    std::mutex mutex_;
    std::condition_variable loaded_;
    std::optional<relay::RelayConfig> unwatched_;
    bool everLoaded_ = false;
    Changed changed_;
};

}  // namespace tandem::relay_server
