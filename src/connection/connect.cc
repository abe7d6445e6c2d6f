#include "connection/connect.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "client/c_string.hpp"
#include "client/client_future.hpp"
#include "client/tandem_exception.hpp"
#include "connection/connection_options.hpp"

namespace tandem::addon {

using client::check;
using client::errorMessage;

namespace {

void setPrivateKey(ConnectionResources& resources) {
    std::string key = resources.context().createPrivateKey();
    TandemClientError code = tandem_client_connection_set_private_key(
        resources.connection().connectionHandle(), key.c_str());
    // The library keeps its own copy; ours goes now.
    std::fill(key.begin(), key.end(), '\0');
    key.clear();
    check(code);
}

void configure(client::ClientConnection& connection, const ConnectionParameters& p) {
    TandemClientConnection* handle = connection.connectionHandle();
    switch (p.type()) {
        case ConnectionType::DirectCandidate:
            check(tandem_client_connection_enable_direct_candidates(handle));
            check(tandem_client_connection_add_direct_candidate(handle, client::cString(p.ipAddress()),
                                                                kDirectCandidatePort));
            check(tandem_client_connection_end_of_direct_candidates(handle));
            break;
        case ConnectionType::Local:
            connection.setProductId(p.productId());
            connection.setDeviceId(p.deviceId());
            break;
        case ConnectionType::Remote:
        case ConnectionType::Autoroute:
            check(tandem_client_connection_set_product_id(handle, client::cString(p.productId())));
            check(tandem_client_connection_set_device_id(handle, client::cString(p.deviceId())));
            check(tandem_client_connection_set_server_key(handle, client::cString(p.serverKey())));
            check(tandem_client_connection_set_server_connect_token(
                handle, client::cString(p.serverConnectToken())));
            break;
    }
}

std::string connectFailure(const client::ClientConnection& connection,
                           const client::Tandem_exception& e) {
    if (e.errorCode() == TANDEM_CLIENT_EC_NO_CHANNELS) {
        TandemClientError local = connection.localChannelErrorCode();
        TandemClientError remote = connection.remoteChannelErrorCode();
        return "Not connected, local status: " + errorMessage(local) +
               ", remote status: " + errorMessage(remote) + "\n";
    }
    return std::string("Connect failed: ") + e.what();
}

}  // namespace

std::unique_ptr<ConnectionResources> connect(const ConnectionParameters& parameters,
                                             std::optional<std::int64_t> timeoutMs,
                                             WaitingJobs* waiting) {
    std::unique_ptr<ConnectionResources> resources = ConnectionResources::create();
    // Declared after resources: it leaves before they go on a failure.
    WaitingJobs::Entry entry = waiting ? waiting->enter(resources->sharedContext()) : WaitingJobs::Entry();
    client::ClientConnection& connection = resources->connection();

    setPrivateKey(*resources);
    configure(connection, parameters);
    check(tandem_client_connection_set_options(connection.connectionHandle(),
                                               connectionOptions(parameters).c_str()));
    try {
        auto future = client::ClientFuture::create(resources->context().client());
        tandem_client_connection_connect(connection.connectionHandle(), future->handle());
        future->wait(timeoutMs);
    } catch (const client::Tandem_exception& e) {
        throw std::runtime_error(connectFailure(connection, e));
    }
    return resources;
}

}  // namespace tandem::addon
