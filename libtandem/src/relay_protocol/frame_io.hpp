// Reading and writing control frames on a TLS connection to the relay.
// Reads take exactly one frame and nothing past it, so the bytes after an
// "ok" stay in the stream for the end-to-end TLS.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "relay_protocol/control_message.hpp"
#include "relay_protocol/relay_tls.hpp"

namespace tandem::relay {

// `done` gets a transport error, or success with the parsed frame (whose
// message is empty, with an error text, when the frame was malformed).
// A length out of bounds is a transport error: the stream cannot be resynchronised.
void readFrame(std::shared_ptr<TlsSocket> socket, std::function<void(std::error_code, Parsed)> done);

// Writes whole frames one after another on one connection.
class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
public:
    explicit FrameWriter(std::shared_ptr<TlsSocket> socket) : socket_(std::move(socket)) {}
    // `done` (optional) runs once the frame is written or failed. A message
    // that cannot be encoded fails with invalid_argument.
    void send(const Message& message, std::function<void(std::error_code)> done = {});
    std::size_t queued() const { return queue_.size(); }

private:
    struct Item {
        std::string frame;
        std::function<void(std::error_code)> done;
    };
    void writeNext();

    std::shared_ptr<TlsSocket> socket_;
    std::deque<Item> queue_;
    bool writing_ = false;
};

}  // namespace tandem::relay
