// Where a relay's products, server keys and devices come from: the JSON file
// (one relay on its own) or Redis (a fleet). Either hands the server whole
// snapshots, and the server checks everything against the last one it got,
// so a lookup never waits for the store.
#pragma once

#include <functional>
#include <string>

#include "daemon_support/relay_config.hpp"

namespace tandem::relay_server {

class Registry {
public:
    using Changed = std::function<void(relay::RelayConfig)>;
    virtual ~Registry() = default;
    // The snapshot to start with; throws std::runtime_error when there can be none.
    virtual relay::RelayConfig initial() = 0;
    // From now on each new snapshot goes to `changed`, on the relay's I/O thread.
    virtual void watch(Changed changed) = 0;
    virtual void stop() = 0;
};

}  // namespace tandem::relay_server
