#include "peer.hpp"

namespace tandem::relay_server {

void Peer::close() {
    std::error_code ec;
    socket->lowest_layer().close(ec);
}

void Peer::refuse(relay::Refusal reason) {
    writer->send(relay::refusedMessage(reason), [socket = socket](std::error_code) {
        std::error_code ec;
        socket->lowest_layer().close(ec);
    });
}

}  // namespace tandem::relay_server
