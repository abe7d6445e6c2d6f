#include "client/client_future.hpp"

#include "client/tandem_exception.hpp"

namespace tandem::client {

std::shared_ptr<ClientFuture> ClientFuture::create(TandemClient* client) {
    return std::make_shared<ClientFuture>(client);
}

void ClientFuture::wait(std::optional<std::int64_t> timeoutMs) {
    if (timeoutMs) {
        if (*timeoutMs < 0) throw Tandem_exception(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
        TandemClientError waited = tandem_client_future_timed_wait(handle(), *timeoutMs);
        // An expired wait counts as waited too: the library allows freeing a
        // pending future (its outcome is dropped), so release frees it at once.
        markWaited();
        if (waited == TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED)
            throw Tandem_exception(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED);
    } else {
        tandem_client_future_wait(handle());
        markWaited();
    }
    check(tandem_client_future_error_code(handle()));
}

}  // namespace tandem::client
