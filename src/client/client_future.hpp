// The owner of a library future for an operation without a result value
// (connect, connection close, tunnel open and close), with a blocking wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "client/owned_future.hpp"

namespace tandem::client {

class ClientFuture : public OwnedFuture {
public:
    static std::shared_ptr<ClientFuture> create(TandemClient* client);

    // Blocks until the future resolves, or at most timeoutMs milliseconds.
    // Throws Tandem_exception with the future's code when it is not OK,
    // FUTURE_NOT_RESOLVED when the time runs out, INVALID_ARGUMENT for a
    // negative limit (without waiting).
    void wait(std::optional<std::int64_t> timeoutMs);

    explicit ClientFuture(TandemClient* client) : OwnedFuture(client, false) {}
};

}  // namespace tandem::client
