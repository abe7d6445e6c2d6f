// The device's attachment to a relay (--relay HOST:PORT): an outbound,
// long-lived TLS connection presenting the device's own certificate. When the
// relay asks, the device opens a data connection for a waiting client and
// hands the spliced stream on; the client's TLS and hello then run end to
// end over it. After any failure it attaches again, with capped exponential
// backoff and jitter.
#pragma once

#include <asio.hpp>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "core/byte_stream.hpp"
#include "options.hpp"

namespace tandem::device {

class RelayAttachment {
public:
    using StreamHandler = std::function<void(std::unique_ptr<ByteStream>)>;
    // Throws std::runtime_error when the key cannot be used for TLS.
    RelayAttachment(asio::io_context& io, const Options& options, EVP_PKEY* key, StreamHandler onStream);
    ~RelayAttachment();
    RelayAttachment(const RelayAttachment&) = delete;
    RelayAttachment& operator=(const RelayAttachment&) = delete;

    // Does nothing when the options name no relay.
    void start();
    // Closes the attachment and its data connections in progress; no retry after it.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandem::device
