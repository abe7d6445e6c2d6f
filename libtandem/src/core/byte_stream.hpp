// An ordered, reliable byte stream: a TCP socket, or a relay connection whose
// far end is spliced to the peer. The session's TLS runs over it, so the same
// code serves direct, local and relayed channels.
// Every call and every completion runs on the I/O thread of one io_context.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace tandem {

// Where a relayed stream's connection runs from: its local endpoint, on a
// port that other sockets may share, and the address the relay saw it come
// from. Going direct dials from that port.
struct PunchOrigin {
    asio::ip::tcp::endpoint local;
    std::optional<asio::ip::tcp::endpoint> observed;
};

class ByteStream {
public:
    using Handler = std::function<void(std::error_code, std::size_t)>;
    virtual ~ByteStream() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void readSome(asio::mutable_buffer buffer, Handler handler) = 0;
    virtual void writeSome(asio::const_buffer buffer, Handler handler) = 0;
    // The stream carries bulk: its system calls may move to another thread,
    // so that the session's thread keeps only the encryption. Completions
    // still run on executor(). True when they will run on another thread;
    // false (and a no-op) where the stream cannot move.
    virtual bool offload() { return false; }
    // Cancels what is pending (handlers get an error) and closes; idempotent.
    virtual void close() = 0;
    // For logs, e.g. "tcp 127.0.0.1:5592". Never a secret.
    virtual std::string describe() const = 0;
    // Set on a relayed stream whose port is shared; none elsewhere.
    virtual std::optional<PunchOrigin> punchOrigin() const { return std::nullopt; }
};

// `offloadTo` names the io_context that offload() moves the socket to (null
// or empty: it stays).
std::unique_ptr<ByteStream> makeTcpByteStream(asio::ip::tcp::socket socket,
                                              std::function<asio::io_context*()> offloadTo = {});

}  // namespace tandem
