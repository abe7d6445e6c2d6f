// The device's attachment to a relay (--relay HOST:PORT): an outbound,
// long-lived TLS connection presenting the device's own certificate. When the
// relay asks, the device opens a data connection for a waiting client and
// hands the spliced stream on; the client's TLS and hello then run end to
// end over it. After any failure it attaches again, with capped exponential
// backoff and jitter.
//
// While relayed clients keep coming (one in the last minute), it holds one
// spare data connection open at the relay (protocol 3), so that the next
// client needs no new TCP and TLS handshake on the device's leg. An idle
// device holds none: every attachment the relay keeps stays one connection.
#pragma once

#include <asio.hpp>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "core/byte_stream.hpp"
#include "options.hpp"

namespace tandem::device {

// Who a spliced stream comes from, as far as the relay says.
struct RelayedClient {
    std::string relay;    // HOST:PORT of the relay that spliced it, as given to --relay
    std::string address;  // the client's IP address; empty from a relay of protocol 2
    // To be called once the connection has passed its hello or failed: the
    // spare is replaced then, not while the client's handshake needs the thread.
    std::function<void()> settled;
};

class RelayAttachment {
public:
    using StreamHandler = std::function<void(std::unique_ptr<ByteStream>, RelayedClient)>;
    // Throws std::runtime_error when the key cannot be used for TLS.
    RelayAttachment(asio::io_context& io, const Options& options, EVP_PKEY* key, StreamHandler onStream);
    ~RelayAttachment();
    RelayAttachment(const RelayAttachment&) = delete;
    RelayAttachment& operator=(const RelayAttachment&) = delete;

    // Whether to decline a client (the relay, as given to --relay, and the
    // client's address) instead of opening its data connection. Before start().
    using ClientCheck = std::function<bool(const std::string& relay, const std::string& client)>;
    void declineWhen(ClientCheck check);
    // Does nothing when the options name no relay.
    void start();
    // Closes the attachment and its data connections in progress; no retry after it.
    void stop();
    // Whether an attachment is up now.
    bool attached() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandem::device
