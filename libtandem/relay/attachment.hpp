// One attached device: its long-lived control connection. The relay pings it
// and drops it after three silent intervals; over it the relay asks the
// device to open a data connection for a waiting client. It lives on its
// connection's I/O thread; requestSplice and close may be called from any
// thread and run there later, never inside the caller.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "peer.hpp"
#include "daemon_support/relay_config.hpp"

namespace tandem::relay_server {

class Attachment : public std::enable_shared_from_this<Attachment> {
public:
    // `closed` runs once, with a reason for the log, when the attachment ends.
    Attachment(std::shared_ptr<Peer> peer, relay::DeviceKey device, std::chrono::milliseconds pingInterval,
               std::function<void(Attachment*, const std::string&)> closed);
    void start();
    // Asks the device for a data connection that presents `splice`, to the
    // relay at `relay` (HOST:PORT of another relay of the fleet) or, when empty, to this one.
    // A device of protocol 3 is told the client's address too.
    void requestSplice(std::string splice, std::string relay = {}, std::string client = {});
    void close(std::string reason);
    // What to do when the device declines a splice it was asked for. Before start().
    void onDecline(std::function<void(Attachment*, const std::string& splice)> declined) { declined_ = std::move(declined); }

    const relay::DeviceKey& device() const { return device_; }
    const std::string& fingerprint() const { return peer_->fingerprint; }
    const std::string& description() const { return peer_->description; }
    const std::string& address() const { return peer_->address; }

private:
    void end(const std::string& reason);
    void readNext();
    void schedulePing();

    std::shared_ptr<Peer> peer_;
    relay::DeviceKey device_;
    std::chrono::milliseconds pingInterval_;
    std::function<void(Attachment*, const std::string&)> closed_;
    std::function<void(Attachment*, const std::string&)> declined_;
    asio::steady_timer pingTimer_;
    std::chrono::steady_clock::time_point lastHeard_;
    bool ended_ = false;
};

}  // namespace tandem::relay_server
