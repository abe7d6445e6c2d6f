// What a tunnel needs of a connection: streams to the device's named services.
// A stream is an ordered byte pipe with per-stream credit flow control: the
// peer may send only as much as the receiver has granted, and the receiver
// grants more only as its consumer calls consumed(), so a slow reader holds
// back its own stream and nothing else.
// Every call and every callback runs on the context's I/O thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tandem_client.h"

struct TandemClientConnection;

namespace tandem {
class Context;
}

namespace tandem::session {

class Stream {
public:
    struct Handlers {
        // Bytes from the peer. The buffer is valid during the call only; the
        // consumer calls consumed(n) once it has passed n of them on.
        std::function<void(asio::const_buffer)> data;
        // The peer will send no more (half close).
        std::function<void()> end;
        // The stream is gone: reset by the peer, or the session ended.
        std::function<void(TandemClientError)> reset;
        // The send window opened again after write() took less than offered.
        std::function<void()> writable;
    };
    virtual ~Stream() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    // Takes as much as the send window allows and returns how much it took;
    // when that is less than offered, writable() fires later.
    virtual std::size_t write(asio::const_buffer data) = 0;
    // As write(), but what is taken may be sent from where it lies: `keep`
    // holds the buffer until then. A stream that cannot lend copies.
    virtual std::size_t writeLent(asio::const_buffer data, const std::shared_ptr<const void>& keep) {
        (void)keep;
        return write(data);
    }
    virtual void consumed(std::size_t n) = 0;
    // No more writes from this side; the peer's end() fires once the queued bytes are sent.
    virtual void halfClose() = 0;
    // Ends both directions at once.
    virtual void reset() = 0;
};

// The client side of a connected session, as tunnels use it.
class StreamHost {
public:
    virtual ~StreamHost() = default;
    // Asks the device whether it offers `service`: OK, or UNKNOWN_SERVICE.
    virtual void queryService(const std::string& service,
                              std::function<void(TandemClientError)> done) = 0;
    // Opens one stream to `service`.
    virtual void openStream(const std::string& service,
                            std::function<void(TandemClientError, std::shared_ptr<Stream>)> done) = 0;
    // `onEnd` runs once, on the I/O thread, when the session closes or is lost
    // (at once, posted, when it already has). Returns an id for removeEndHandler.
    virtual std::uint64_t addEndHandler(std::function<void()> onEnd) = 0;
    virtual void removeEndHandler(std::uint64_t id) = 0;
};

// What a tunnel keeps of its connection: it asks for the connected session at
// each open and does not keep the connection alive. Once the connection handle
// is freed (or its state is gone) it answers null, as when not connected.
using StreamHostSource = std::function<std::shared_ptr<StreamHost>()>;
StreamHostSource streamHostSourceOf(TandemClientConnection* connection);
// The context a connection handle was made on (never null for a valid handle).
std::shared_ptr<Context> contextOf(TandemClientConnection* connection);

}  // namespace tandem::session
