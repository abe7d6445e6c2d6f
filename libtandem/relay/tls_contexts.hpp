// The relay's TLS context for each I/O thread, each in an OpenSSL library
// context of its own. OpenSSL 3.0 guards a library context's method and
// decoder stores with read-write locks that every handshake takes many times
// (reading the device's certificate sets up a decoder each time): shared by
// all the threads of an attach storm, those locks' cache line took a fifth of
// the relay's time and kept the threads from scaling.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <vector>

#include "relay_protocol/relay_tls.hpp"

namespace tandem::relay_server {

class TlsContexts {
public:
    // The relay's side, or the devices' (for the load generator).
    enum class Side { Relay, Device };
    // Throws std::runtime_error. Must outlive every connection made with them.
    TlsContexts(std::size_t threads, EVP_PKEY* key, Side side = Side::Relay);
    ~TlsContexts();
    TlsContexts(const TlsContexts&) = delete;
    TlsContexts& operator=(const TlsContexts&) = delete;

    const relay::TlsContext& forThread(std::size_t thread) const { return threads_[thread].tls; }

private:
    void release();

    struct Thread {
        OSSL_LIB_CTX* library = nullptr;
        OSSL_PROVIDER* provider = nullptr;
        relay::TlsContext tls;
    };
    std::vector<Thread> threads_;
};

}  // namespace tandem::relay_server
