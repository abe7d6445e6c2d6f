// The C interface of contexts, futures, listeners and keys.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/context.hpp"
#include "core/future.hpp"
#include "core/keys.hpp"
#include "core/listener.hpp"
#include "core/strings.hpp"
#include "tandem_client.h"

using tandem::Context;
using tandem::FutureState;
using tandem::Listener;

namespace tandem {
// Allocates with malloc because the C caller hands the result to tandem_client_string_free, which
// uses free. The extra byte holds the terminator: "abc" takes 4 bytes. Null means out of memory.
char* copyOut(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}
}  // namespace tandem

extern "C" {

// No exception may cross the C boundary, so a failed allocation or thread start comes back as
// null.
TandemClient* tandem_client_new(void) {
    try {
        auto* client = new TandemClient;
        client->context = Context::create();
        return client;
    } catch (...) {
        return nullptr;
    }
}

// Leaves the handle valid, so it still has to be freed; a second stop does nothing.
void tandem_client_stop(TandemClient* client) {
    if (client && client->context) client->context->stop();
}

// The shutdown comes first because it stops pending work and hands the I/O thread to the reaper.
// The context may outlive this delete, as its thread holds a reference of its own.
void tandem_client_free(TandemClient* client) {
    if (!client) return;
    if (client->context) client->context->shutdown();
    delete client;
}

TandemClientError tandem_client_create_private_key(TandemClient* client, char** privateKey) {
    if (!client || !privateKey) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    auto key = tandem::crypto::generateKey();
    if (!key) return TANDEM_CLIENT_EC_UNKNOWN;
    std::string pem = tandem::crypto::privateKeyPem(key.get());
    if (pem.empty()) return TANDEM_CLIENT_EC_UNKNOWN;
    char* out = tandem::copyOut(pem);
    // Wiped before the result is tested, so the key text does not stay in this buffer when the
    // copy failed either. The caller's copy is separate.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!out) return TANDEM_CLIENT_EC_OUT_OF_MEMORY;
    *privateKey = out;
    return TANDEM_CLIENT_EC_OK;
}

void tandem_client_string_free(char* str) { std::free(str); }

TandemClientFuture* tandem_client_future_new(TandemClient* client) {
    if (!client || !client->context) return nullptr;
    try {
        auto* future = new TandemClientFuture;
        future->state = std::make_shared<FutureState>(client->context);
        future->state->handle = future;
        return future;
    } catch (...) {
        return nullptr;
    }
}

TandemClientError tandem_client_future_wait(TandemClientFuture* future) {
    if (!future) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return future->state->wait();
}

TandemClientError tandem_client_future_timed_wait(TandemClientFuture* future, int64_t milliseconds) {
    if (!future) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return future->state->timedWait(milliseconds);
}

TandemClientError tandem_client_future_error_code(TandemClientFuture* future) {
    if (!future) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return future->state->errorCode();
}

void tandem_client_future_set_callback(TandemClientFuture* future, TandemClientFutureCallback cb,
                                       void* userData) {
    if (!future) return;
    future->state->setCallback(cb, userData);
}

void tandem_client_future_free(TandemClientFuture* future) {
    if (!future) return;
    // The state is shared and can outlive the handle, for instance while a stop is completing it,
    // so it is told before the handle it points to is deleted.
    future->state->abandon();
    delete future;
}

TandemClientListener* tandem_client_listener_new(TandemClient* client) {
    if (!client || !client->context) return nullptr;
    try {
        auto* listener = new TandemClientListener;
        listener->listener = std::make_shared<Listener>(client->context);
        client->context->trackListener(listener->listener);
        // A stop on another thread may have collected the listeners just before this one was
        // tracked. The context sets its stopped flag before collecting, so either the stop finds
        // the listener in the list or this test sees the flag.
        if (client->context->stopped()) listener->listener->stop();
        return listener;
    } catch (...) {
        return nullptr;
    }
}

void tandem_client_listener_stop(TandemClientListener* listener) {
    if (listener) listener->listener->stop();
}

void tandem_client_listener_free(TandemClientListener* listener) {
    if (!listener) return;
    // Stopped first, since other holders of the shared listener may keep it alive after the handle
    // is gone.
    listener->listener->stop();
    delete listener;
}

}  // extern "C"
