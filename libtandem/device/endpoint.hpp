// Where the device accepts client connections.
#pragma once

#include <asio.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "options.hpp"

namespace tandem::device {

class Endpoint {
public:
    Endpoint(asio::io_context& io, const Options& options, EVP_PKEY* key);
    ~Endpoint();
    // Binds and listens on the options' address; throws std::runtime_error when it cannot.
    void start();
    std::uint16_t port() const;
    // Closes every connection cleanly, then calls done (on the io_context).
    void shutdown(std::function<void()> done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tandem::device
