#include "client/client_context.hpp"

#include <stdexcept>

#include "client/tandem_exception.hpp"

namespace tandem::client {

std::shared_ptr<ClientContext> ClientContext::create() {
    return std::make_shared<ClientContext>(Token{});
}

ClientContext::ClientContext(Token) : client_(tandem_client_new()) {
    if (!client_) throw std::runtime_error("Could not create Tandem context");
}

ClientContext::~ClientContext() {
    tandem_client_stop(client_);
    tandem_client_free(client_);
}

void ClientContext::stop() const { tandem_client_stop(client_); }

std::string ClientContext::createPrivateKey() const {
    char* keyText = nullptr;
    check(tandem_client_create_private_key(client_, &keyText));
    std::string key = keyText ? std::string(keyText) : std::string();
    tandem_client_string_free(keyText);
    return key;
}

}  // namespace tandem::client
