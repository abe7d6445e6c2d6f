#include "tls_contexts.hpp"

#include <openssl/provider.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "core/keys.hpp"

namespace tandem::relay_server {
namespace {

// The same key, as an object of `library`.
crypto::PKey keyIn(EVP_PKEY* key, OSSL_LIB_CTX* library) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der);
    if (length <= 0) throw std::runtime_error("cannot copy the relay key");
    const unsigned char* p = der;
    crypto::PKey copy(d2i_AutoPrivateKey_ex(nullptr, &p, length, library, nullptr));
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    if (!copy) throw std::runtime_error("cannot copy the relay key");
    return copy;
}

}  // namespace

TlsContexts::TlsContexts(std::size_t threads, EVP_PKEY* key, Side side) {
    threads_.resize(threads);
    try {
        for (auto& t : threads_) {
            t.library = OSSL_LIB_CTX_new();
            t.provider = t.library ? OSSL_PROVIDER_load(t.library, "default") : nullptr;
            if (!t.provider) throw std::runtime_error("cannot set up OpenSSL for an I/O thread");
            const crypto::PKey own = keyIn(key, t.library);
            t.tls = side == Side::Relay ? relay::makeRelayServerContext(own.get(), t.library)
                                        : relay::makeRelayClientContext(own.get(), t.library);
        }
    } catch (...) {
        release();
        throw;
    }
}

TlsContexts::~TlsContexts() { release(); }

void TlsContexts::release() {
    for (auto& t : threads_) {
        t.tls.reset();
        if (t.provider) OSSL_PROVIDER_unload(t.provider);
        if (t.library) OSSL_LIB_CTX_free(t.library);
        t = Thread{};
    }
}

}  // namespace tandem::relay_server
