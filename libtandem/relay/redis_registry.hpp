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

private:
    void check(RedisLink& link);
    void deliver(relay::RelayConfig config);

    RedisWorker& worker_;
    asio::io_context& io_;
    const relay::RelayLimits limits_;
    std::atomic<bool> invalid_{true};
    // The worker thread's only:
    std::string version_;
    std::string lastError_;
    // Guarded: snapshots read before anyone watches.
    std::mutex mutex_;
    std::condition_variable loaded_;
    std::optional<relay::RelayConfig> unwatched_;
    bool everLoaded_ = false;
    Changed changed_;
};

}  // namespace tandem::relay_server
