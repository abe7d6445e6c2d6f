/*
 * Reaches the socket through asio::dispatch on its executor: at once when already there, queued
 * otherwise.
 */
#include "peer.hpp"

#include "relay_counters.hpp"

namespace tandem::relay_server {

void Peer::send(relay::Message message, std::function<void(std::error_code)> done) {
    asio::dispatch(executor(), [writer = writer, message = std::move(message), done = std::move(done)]() mutable {
        writer->send(message, std::move(done));
    });
}

void Peer::close() {
    asio::dispatch(executor(), [socket = socket] {
        std::error_code ec;
        socket->lowest_layer().close(ec);
    });
}

void Peer::refuse(relay::Refusal reason) {
    countRefusal(reason);
    // Closing waits for the write to finish. The lambda keeps the socket alive by its shared
    // pointer and needs no Peer.
    send(relay::refusedMessage(reason), [socket = socket](std::error_code) {
        std::error_code ec;
        socket->lowest_layer().close(ec);
    });
}

}  // namespace tandem::relay_server
