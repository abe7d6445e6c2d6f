/*
 * Translates an asio or system error code into the library's own result code by testing it against
 * known conditions in turn and returning at the first match.
 */
#include "core/socket_errors.hpp"

#include <asio.hpp>

namespace tandem {

TandemClientError fromSocketError(const std::error_code& ec) {
    if (!ec) return TANDEM_CLIENT_EC_OK;
    if (ec == asio::error::eof) return TANDEM_CLIENT_EC_CONNECTION_CLOSED;
    if (ec == asio::error::connection_refused) return TANDEM_CLIENT_EC_CONNECTION_REFUSED;
    if (ec == asio::error::timed_out) return TANDEM_CLIENT_EC_TIMED_OUT;
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
        ec == asio::error::connection_aborted)
        return TANDEM_CLIENT_EC_CONNECTION_RESET;
    if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
        ec == asio::error::network_down)
        return TANDEM_CLIENT_EC_HOST_UNREACHABLE;
    // A missing host, a temporary resolver failure and a name without address data share one code,
    // so the caller cannot tell from it which lookup is worth repeating.
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data)
        return TANDEM_CLIENT_EC_NAME_NOT_FOUND;
    if (ec == asio::error::address_in_use) return TANDEM_CLIENT_EC_PORT_IN_USE;
    if (ec == asio::error::operation_aborted) return TANDEM_CLIENT_EC_ABORTED;
    return TANDEM_CLIENT_EC_NETWORK_ERROR;
}

}  // namespace tandem
