// What a relay of a fleet tells the others and asks of them: which devices
// are attached here, and, for a client whose device is attached elsewhere,
// that the device's relay send it "open" with this relay's address. A relay
// on its own has no directory.
#pragma once

#include <functional>
#include <string>

#include "daemon_support/relay_config.hpp"

namespace tandem::relay_server {

enum class OpenAsked { Yes, NotElsewhere, Unknown };

class Directory {
public:
    virtual ~Directory() = default;
    virtual void attached(const relay::DeviceKey& device) = 0;
    virtual void detached(const relay::DeviceKey& device) = 0;
    // `done` runs on the relay's I/O thread: Yes once the relay holding the
    // device's attachment has the request; NotElsewhere when no other relay
    // holds it; Unknown when Redis could not say in time.
    // `client` is the client's address, for the device's per-source bounds.
    virtual void requestOpen(const relay::DeviceKey& device, const std::string& splice, const std::string& client,
                             std::function<void(OpenAsked)> done) = 0;
};

// Another relay's request: send "open" for `splice` to this attached device,
// naming `relay` (HOST:PORT) as where to open the data connection.
struct OpenRequest {
    relay::DeviceKey device;
    std::string splice;
    std::string relay;
    std::string client;  // the client's address; empty when the other relay did not say
};

}  // namespace tandem::relay_server
