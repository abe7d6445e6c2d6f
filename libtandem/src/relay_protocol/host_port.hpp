// "HOST:PORT" and "[IPv6]:PORT", as TANDEM_RELAY, --relay and --listen take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandem::relay {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// Empty when the text is not HOST:PORT (host present, port 1..65535, or 0
// when allowed); the host is not resolved here.
std::optional<HostPort> parseHostPort(std::string_view text, bool allowPortZero = false);

}  // namespace tandem::relay
