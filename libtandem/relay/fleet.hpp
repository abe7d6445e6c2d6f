// This relay as one of a fleet sharing a Redis: the registry read from there,
// the fleet-wide table of attachments (each record expires unless refreshed,
// so a relay that dies leaves none behind for long), and requests between
// relays to send "open", over each relay's own channel. Redis is only ever
// spoken to from the fleet's two threads (commands, subscription); results
// reach the relay's I/O thread as posted handlers.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "directory.hpp"
#include "redis_registry.hpp"
#include "redis_subscriber.hpp"
#include "redis_worker.hpp"

namespace tandem::relay_server {

struct FleetSettings {
    RedisAddress redis;
    RedisTiming timing;
    std::string advertise;     // HOST:PORT where devices reach this relay
    relay::RelayLimits limits; // its ping interval sets how long an attachment record lives
};

class Fleet : public Directory {
public:
    Fleet(asio::io_context& io, FleetSettings settings);
    ~Fleet() override;

    RedisRegistry& registry() { return registry_; }
    bool redisReachable() const { return worker_.reachable(); }
    // Requests that come before it are dropped; runs on the I/O thread.
    void onOpenRequest(std::function<void(OpenRequest)> handler);
    void start();
    // Removes this relay's attachment records (when Redis answers) and joins the threads.
    void stop();

    void attached(const relay::DeviceKey& device) override;
    void detached(const relay::DeviceKey& device) override;
    void requestOpen(const relay::DeviceKey& device, const std::string& splice, const std::string& client,
                     std::function<void(OpenAsked)> done) override;

private:
    void refreshAll(RedisLink& link);
    void received(const std::string& message);

    asio::io_context& io_;
    const FleetSettings settings_;
    const std::string id_;
    const std::string record_;  // the value of this relay's attachment records
    const std::chrono::milliseconds recordLife_;
    RedisWorker worker_;
    // Clients' look-ups on a link and thread of their own: never behind the
    // worker's reconnects, record refreshes or a command that hangs there.
    RedisWorker lookups_;
    RedisRegistry registry_;
    RedisSubscriber subscriber_;
    std::mutex mutex_;
    std::function<void(OpenRequest)> onOpen_;  // guarded
    std::set<relay::DeviceKey> attached_;      // guarded
    std::chrono::steady_clock::time_point refreshed_;  // the worker thread's only
    bool stopped_ = false;
};

}  // namespace tandem::relay_server
