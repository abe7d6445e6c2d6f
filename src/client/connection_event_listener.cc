#include "client/connection_event_listener.hpp"

#include <utility>

#include "client/client_connection.hpp"

namespace tandem::client {

std::shared_ptr<ConnectionEventListener> ConnectionEventListener::create(
    TandemClient* client, TandemClientConnection* connection, std::weak_ptr<ClientConnection> owner) {
    return std::make_shared<ConnectionEventListener>(Token{}, client, connection, std::move(owner));
}

ConnectionEventListener::ConnectionEventListener(Token, TandemClient* client,
                                                 TandemClientConnection* connection,
                                                 std::weak_ptr<ClientConnection> owner)
    : connectionHandle_(connection), owner_(std::move(owner)) {
    future_ = tandem_client_future_new(client);
    listener_ = tandem_client_listener_new(client);
}

ConnectionEventListener::~ConnectionEventListener() {
    tandem_client_listener_free(listener_);
    tandem_client_future_free(future_);
}

void ConnectionEventListener::start() {
    selfReference_ = shared_from_this();
    arm();
}

void ConnectionEventListener::arm() {
    tandem_client_listener_connection_event(listener_, future_, &event_);
    tandem_client_future_set_callback(future_, &eventCallback, this);
}

void ConnectionEventListener::eventCallback(TandemClientFuture*, TandemClientError errorCode,
                                            void* data) {
    auto* self = static_cast<ConnectionEventListener*>(data);
    if (errorCode == TANDEM_CLIENT_EC_OK) {
        if (std::shared_ptr<ClientConnection> owner = self->owner_.lock()) {
            owner->dispatchEvent(self->event_);
            self->arm();
            return;  // dropping `owner` may release the connection, which stops us
        }
        // The connection is gone and will not stop us: the future has
        // resolved, so ending here frees both handles exactly once.
    }
    std::shared_ptr<ConnectionEventListener> last = std::move(self->selfReference_);
}

}  // namespace tandem::client
