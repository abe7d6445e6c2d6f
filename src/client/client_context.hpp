// The owner of one client-library context. Always shared; the last owner
// stops and frees it. Everything made from it must be released before it.
#pragma once

#include <memory>
#include <string>

#include "tandem_client.h"

namespace tandem::client {

class ClientContext {
    struct Token {};

public:
    // Throws std::runtime_error "Could not create Tandem context".
    static std::shared_ptr<ClientContext> create();

    explicit ClientContext(Token);
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    // Lent, not owned, to the library objects made from this context.
    TandemClient* client() const { return client_; }

    // A new private key in the library's text form; throws Tandem_exception.
    std::string createPrivateKey() const;

    // Every pending and later operation of the context resolves with the
    // stopped code; from any thread.
    void stop() const;

private:
    TandemClient* client_;
};

}  // namespace tandem::client
