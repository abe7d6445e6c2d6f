// No relay route yet: without TANDEM_RELAY there is none to try.
#include "relay_client/relay_channel.hpp"

#include <cstdlib>

namespace tandem::relay {

Cancel connectThroughRelay(asio::io_context& io, RelayRequest,
                           std::function<void(TandemClientError, std::unique_ptr<ByteStream>)> done) {
    const char* relay = std::getenv(kRelayEnvironmentVariable);
    TandemClientError ec = (relay && *relay) ? TANDEM_CLIENT_EC_NOT_IMPLEMENTED
                                             : TANDEM_CLIENT_EC_NO_RELAY_CONFIGURED;
    asio::post(io, [done = std::move(done), ec] { done(ec, nullptr); });
    return [] {};
}

}  // namespace tandem::relay
