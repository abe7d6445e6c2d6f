// The fleet's keys and channels in Redis, all under "tandem:" (docs/relay.md
// shows the layout). Ids are any UTF-8, colons included: a key holding one id
// has it last, and the one key holding two gives the first one's length.
#pragma once

#include <string>

#include "daemon_support/relay_config.hpp"

namespace tandem::relay_server::redis_keys {

// SET of product ids.
inline const std::string kProducts = "tandem:products";
// STRING counter, raised by every change of the registry.
inline const std::string kVersion = "tandem:registry:version";
// STRING: the version that "registry clear" emptied the registry at. An empty
// registry of that version is meant; any other empty one waits (a Redis that
// lost its data must not detach every device at once).
inline const std::string kCleared = "tandem:registry:cleared";
// Channel: a change of the registry was committed (the message is the new version).
inline const std::string kChanged = "tandem:registry:changed";

// SET of a product's server keys.
inline std::string serverKeys(const std::string& productId) { return "tandem:serverkeys:" + productId; }
// HASH of a product's devices: device id -> fingerprint.
inline std::string devices(const std::string& productId) { return "tandem:devices:" + productId; }
// STRING with an expiry: the relay a device is attached to, as JSON {"relay":ID,"address":HOST:PORT}.
inline std::string attachment(const relay::DeviceKey& device) {
    return "tandem:attachment:" + std::to_string(device.first.size()) + ":" + device.first + ":" + device.second;
}
// Channel of one relay of the fleet: requests to send "open" to a device attached there.
inline std::string relayChannel(const std::string& relayId) { return "tandem:relay:" + relayId; }

}  // namespace tandem::relay_server::redis_keys
