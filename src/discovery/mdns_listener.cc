#include "discovery/mdns_listener.hpp"

namespace tandem::addon {

MdnsListener::MdnsListener(TandemClient* client)
    : client_(client), listener_(tandem_client_listener_new(client)) {}

MdnsListener::~MdnsListener() { tandem_client_listener_free(listener_); }

std::shared_ptr<MdnsResultFuture> MdnsListener::newResultFuture() {
    auto future = std::make_shared<MdnsResultFuture>(client_);
    tandem_client_listener_new_mdns_result(listener_, future->handle(), future->slot());
    return future;
}

void MdnsListener::stop() { tandem_client_listener_stop(listener_); }

}  // namespace tandem::addon
