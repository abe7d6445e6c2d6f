#include "relay_client/relay_channel.hpp"

#include <cstdlib>

#include "relay_client/relay_connector.hpp"

namespace tandem::relay {

Cancel connectThroughRelay(asio::io_context& io, RelayRequest request,
                           std::function<void(TandemClientError, std::unique_ptr<ByteStream>)> done) {
    // Read at each attempt, so that a process can change it between connects.
    const char* value = std::getenv(kRelayEnvironmentVariable);
    auto relay = (value && *value) ? parseHostPort(value) : std::nullopt;
    if (!relay) {
        // Unset, empty or not HOST:PORT: there is no relay to try.
        asio::post(io, [done = std::move(done)] { done(TANDEM_CLIENT_EC_NO_RELAY_CONFIGURED, nullptr); });
        return [] {};
    }
    return connectThroughRelayAt(io, std::move(*relay), kRelayConnectTimeout, std::move(request), std::move(done));
}

}  // namespace tandem::relay
