// Where the device accepts client connections: TLS with the device's key,
// the hello check (product id and device id when the client names them; over
// the relay, a proof of a server connect token), a bound on connections, and the
// services of the options offered to the client's streams.
#pragma once

#include <asio.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_stream.hpp"
#include "options.hpp"
#include "session/session_config.hpp"
#include "session/stream.hpp"

namespace tandem::device {

// Connections that have not passed their hello yet.
struct HandshakeLimits {
    // For the first bytes of the TLS handshake ...
    std::chrono::milliseconds firstBytes{3000};
    // ... and for the handshake and the hello together.
    std::chrono::milliseconds handshake{10000};
    // Pending at once through the relay (those direct: the options' maxConnections).
    std::size_t relayed = 32;
};

class Endpoint {
public:
    // Takes a stream that a client opened to an offered service. `connection`
    // identifies the client connection, never reused for another one (for
    // per-connection limits that outlast it while its streams finish).
    using StreamAcceptor = std::function<void(std::uint64_t connection, const std::string& service,
                                              std::shared_ptr<session::Stream> stream)>;

    Endpoint(asio::io_context& io, const Options& options, EVP_PKEY* key);
    ~Endpoint();
    // Without an acceptor every stream open is refused.
    void setStreamAcceptor(StreamAcceptor acceptor);
    // Shorter bounds for tests.
    void setSessionConfig(const session::SessionConfig& config);
    void setHandshakeLimits(const HandshakeLimits& limits);
    // Binds and listens on the options' address; throws std::runtime_error when it cannot.
    void start();
    std::uint16_t port() const;
    // A client connection that arrived some other way, e.g. spliced through
    // the relay (then the hello must prove one of the options' tokens).
    void acceptStream(std::unique_ptr<tandem::ByteStream> stream, bool viaRelay);
    // A client connection spliced by the relay `relay` for the client at
    // `client` (its IP address as that relay tells it; empty when it does
    // not). Failed token proofs cost that source, per relay, more each time;
    // without an address the relay's clients are one source, only counted.
    // `settled` runs once the connection has passed its hello or failed.
    void acceptRelayed(std::unique_ptr<tandem::ByteStream> stream, const std::string& relay, const std::string& client,
                       std::function<void()> settled);
    // Whether a client at `client` that relay `relay` asks a data connection
    // for is shut out for its failed tokens; then the device opens none.
    bool declinesRelayed(const std::string& relay, const std::string& client);
    // Connections past the hello.
    std::size_t connectionCount() const;
    // Closes every connection cleanly (goaway), then calls done (on the io_context).
    void shutdown(std::function<void()> done);
    // Stops taking connections and streams; each connection is closed
    // cleanly once its streams have ended, and what is left at `timeout` as
    // by shutdown(). done runs on the io_context when every connection is gone.
    void drain(std::chrono::milliseconds timeout, std::function<void()> done);
    // The server connect tokens that relayed clients must prove from now on.
    void setTokens(std::vector<std::string> tokens);
    // Streams open now, over every connection.
    std::size_t streamCount() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandem::device
