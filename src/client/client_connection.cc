#include "client/client_connection.hpp"

#include <stdexcept>

#include "client/c_string.hpp"
#include "client/connection_event_listener.hpp"
#include "client/tandem_exception.hpp"

namespace tandem::client {

namespace {

std::string takeLibraryString(TandemClientError code, char* text) {
    check(code);
    std::string copy = text ? std::string(text) : std::string();
    tandem_client_string_free(text);
    return copy;
}

}  // namespace

std::shared_ptr<ClientConnection> ClientConnection::create(TandemClient* client) {
    return std::make_shared<ClientConnection>(Token{}, client);
}

ClientConnection::ClientConnection(Token, TandemClient* client)
    : connectionHandle_(tandem_client_connection_new(client)), client_(client) {
    if (!connectionHandle_)
        throw std::runtime_error("Could not allocate tandem client connection");
}

ClientConnection::~ClientConnection() {
    if (eventListener_) tandem_client_listener_stop(eventListener_->listener());
    tandem_client_connection_free(connectionHandle_);
    eventListener_.reset();
    eventHandlers_.clear();
}

void ClientConnection::startEventListener() {
    std::shared_ptr<ClientConnection> self = shared_from_this();
    eventListener_ = ConnectionEventListener::create(client_, connectionHandle_, self);
    check(tandem_client_connection_events_init_listener(connectionHandle_,
                                                        eventListener_->listener()));
    eventListener_->start();
}

void ClientConnection::setProductId(const std::string& productId) {
    check(tandem_client_connection_set_product_id(connectionHandle_, cString(productId)));
}

void ClientConnection::setDeviceId(const std::string& deviceId) {
    check(tandem_client_connection_set_device_id(connectionHandle_, cString(deviceId)));
}

TandemClientError ClientConnection::localChannelErrorCode() const {
    return tandem_client_connection_get_local_channel_error_code(connectionHandle_);
}

TandemClientError ClientConnection::remoteChannelErrorCode() const {
    return tandem_client_connection_get_remote_channel_error_code(connectionHandle_);
}

std::string ClientConnection::readDeviceFingerprint() const {
    char* text = nullptr;
    TandemClientError code = tandem_client_connection_get_device_fingerprint(connectionHandle_, &text);
    return takeLibraryString(code, text);
}

std::string ClientConnection::readClientFingerprint() const {
    char* text = nullptr;
    TandemClientError code = tandem_client_connection_get_client_fingerprint(connectionHandle_, &text);
    return takeLibraryString(code, text);
}

RouteKind ClientConnection::routeKind() const {
    int type = -1;
    TandemClientError code = tandem_client_connection_get_type(connectionHandle_, &type);
    if (code == TANDEM_CLIENT_EC_NOT_CONNECTED || code == TANDEM_CLIENT_EC_NO_CHANNELS)
        return RouteKind::NotConnected;
    check(code);
    if (type == 0) return RouteKind::Relay;
    if (type == 1) return RouteKind::Direct;
    throw Tandem_exception(TANDEM_CLIENT_EC_UNKNOWN);
}

void ClientConnection::addEventHandler(std::shared_ptr<ConnectionEventHandler> handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> guard(lock_);
    eventHandlers_.insert(std::move(handler));
}

void ClientConnection::removeEventHandler(const std::shared_ptr<ConnectionEventHandler>& handler) {
    std::lock_guard<std::mutex> guard(lock_);
    eventHandlers_.erase(handler);
}

bool ClientConnection::hasEventHandlers() {
    std::lock_guard<std::mutex> guard(lock_);
    return !eventHandlers_.empty();
}

void ClientConnection::dispatchEvent(int event) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& handler : eventHandlers_) {
        std::shared_ptr<ConnectionEventHandler> keep = handler;
        keep->onConnectionEvent(event);
    }
    if (event == TANDEM_CLIENT_CONNECTION_EVENT_CLOSED) {
        closedDispatched_ = true;
        closedDispatchedChanged_.notify_all();
    }
}

bool ClientConnection::waitForClosedEvent(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    return closedDispatchedChanged_.wait_for(guard, bound, [this] { return closedDispatched_; });
}

}  // namespace tandem::client
