// Hears from the kernel (rtnetlink) when links and addresses change, so that
// a responder announces again as soon as a link comes back, and also after a
// carrier lost and regained between two looks at the interfaces.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>

namespace tandem::mdns {

class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
public:
    // `carrierLost` names an interface whose carrier went (0 for other changes).
    using Changed = std::function<void(unsigned carrierLost)>;
    // Null when the kernel offers no such socket: then only polling tells.
    static std::shared_ptr<LinkWatch> open(asio::io_context& io, Changed changed);
    void close();

private:
    LinkWatch(asio::io_context& io, Changed changed);
    void receive();

    asio::generic::raw_protocol::socket socket_;
    Changed changed_;
    std::vector<unsigned char> buffer_;
    bool closed_ = false;
};

}  // namespace tandem::mdns
