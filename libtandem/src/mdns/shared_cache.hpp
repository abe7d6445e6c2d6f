// What the browsers of this process have resolved, for every connect of the
// process to read: a connect by ids to a device that a scan, or an earlier
// connect, has resolved dials at once. An entry is only a hint: the TLS
// handshake and the hello still prove who answers, and the connect goes on
// with its own lookup. Thread-safe: every context's I/O thread feeds it.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mdns/browser.hpp"

namespace tandem::mdns {

class SharedCache {
public:
    using Clock = std::chrono::steady_clock;
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    // Runs on the thread of the browser that heard of the device.
    using Watcher = std::function<void(const Endpoints&)>;

    // The process's cache; never destroyed, so that a browser on another
    // thread may still feed it while the process exits.
    static SharedCache& instance();

    explicit SharedCache(std::size_t maxEntries = 4096) : maxEntries_(maxEntries) {}

    // One browser event: an instance resolved or changed, or gone.
    void take(Action action, const ServiceInfo& info);
    // The endpoints of every unexpired instance that claims these ids.
    Endpoints lookup(const std::string& productId, const std::string& deviceId, Clock::time_point now) const;

    // Calls `watcher` with the endpoints of each instance of these ids that
    // any browser resolves or changes from now on, until unwatch.
    std::uint64_t watch(const std::string& productId, const std::string& deviceId, Watcher watcher);
    void unwatch(std::uint64_t id);

    std::size_t size() const;

private:
    struct Entry {
        std::string productId, deviceId;
        Endpoints endpoints;
        Clock::time_point expiry;
    };
    struct Watch {
        std::string productId, deviceId;
        Watcher watcher;
    };
    void dropExpired(Clock::time_point now);

    const std::size_t maxEntries_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;  // by instance name
    std::map<std::uint64_t, Watch> watches_;
    std::uint64_t nextWatch_ = 1;
};

}  // namespace tandem::mdns
