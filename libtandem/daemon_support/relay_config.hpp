// The relay's configuration file: which products exist with the server keys
// they accept, which devices may attach, and optional limits. A pure parser:
// every member is checked, unknown members are errors, and an error names
// the member at fault but never echoes a server key.
//
//   {
//     "products": [ { "productId": "p", "serverKeys": ["..."] } ],
//     "devices":  [ { "productId": "p", "deviceId": "d", "fingerprint": "<64 hex>" } ],
//     "limits":   { "maxAttachments": 1024, ... }          (optional)
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandem::relay {

struct RelayLimits {
    std::size_t maxAttachments = 1024;   // attached devices
    std::size_t maxClients = 1024;       // client connections pending or spliced
    std::size_t maxPendingSplices = 256; // clients waiting for their device's data connection ...
    std::size_t maxPendingSplicesPerDevice = 128;  // ... for one device ...
    std::size_t maxPendingSplicesPerSource = 8;   // ... and from one address (an IPv4 /24 holds four times that)
    std::size_t maxHandshakes = 256;     // connections that have not said what they are yet ...
    std::size_t maxHandshakesPerSource = 16;  // ... and of those, from one address
    std::uint32_t firstBytesTimeoutMs = 3000;  // for a new connection's first bytes
    std::uint32_t handshakeTimeoutMs = 10000;
    std::uint32_t spliceTimeoutMs = 10000;  // for the device's data connection to arrive
    std::uint32_t pingIntervalMs = 15000;   // attachments silent for 3 intervals are dropped
    std::uint32_t idleTimeoutMs = 600000;   // a splice with no byte either way for this long ends
};

struct ProductEntry {
    std::string productId;
    std::vector<std::string> serverKeys;
};

struct DeviceEntry {
    std::string productId;
    std::string deviceId;
    std::string fingerprint;  // lowercase hex
};

using DeviceKey = std::pair<std::string, std::string>;  // product id, device id

struct RelayConfig {
    std::map<std::string, ProductEntry> products;
    std::map<DeviceKey, DeviceEntry> devices;
    RelayLimits limits;
};

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws ConfigError.
RelayConfig parseRelayConfig(std::string_view text);

}  // namespace tandem::relay
