// Browses DNS-SD for Tandem devices (_tandem._tcp.local, or one subtype) and
// reports services as they come, change and go. Used by the mDNS resolver
// listener and by the local channel of connections.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tandem {
class Context;
}

namespace tandem::mdns {

enum class Action { Add = 0, Update = 1, Remove = 2 };

struct ServiceInfo {
    std::string instance;   // the service instance name, e.g. "d1._tandem._tcp.local"
    std::string productId;  // from the productid text item
    std::string deviceId;   // from the deviceid text item
    std::string txtJson;    // every text item, as a JSON object text
    std::vector<asio::ip::tcp::endpoint> endpoints;  // the addresses and port it announces
    // Until when the records behind the endpoints are good (SRV and addresses).
    std::chrono::steady_clock::time_point expiry{};
    // An instance that went while another one still claims the same ids: the
    // event then describes the one that stays.
    std::string departed;
};

class Browser {
public:
    using Callback = std::function<void(Action, const ServiceInfo&)>;
    // A scan queries as RFC 6762 5.2 asks (the first query after 20-120 ms);
    // a lookup for a connect asks at once.
    enum class Mode { Scan, Lookup };
    // The callback runs on the context's I/O thread. Services without a
    // productid or deviceid are never reported. An Add is reported once the
    // service has its text items and at least one address. The ids of a
    // device are added with its first instance and removed with its last:
    // another instance's goodbye leaves them (as an Update).
    static std::shared_ptr<Browser> create(std::shared_ptr<Context> context, std::string subtype,
                                           Callback callback, Mode mode = Mode::Scan);
    virtual ~Browser() = default;
    // Joins the multicast groups and starts querying; returns false when no
    // interface could be used. Call on any thread.
    virtual bool start() = 0;
    // Leaves the groups, cancels timers; no callback after it returns on the
    // I/O thread (or after the next turn of the I/O thread from elsewhere).
    virtual void stop() = 0;
};

}  // namespace tandem::mdns
