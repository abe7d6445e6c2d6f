// Announces the device by DNS-SD and answers queries for it.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "options.hpp"

namespace tandem::device {

class Announcer {
public:
    // `port` is where the device accepts connections.
    Announcer(asio::io_context& io, const Options& options, std::uint16_t port);
    ~Announcer();
    // Joins the multicast groups and announces, and again whenever the usable
    // interfaces or their addresses change (also when there is none at first).
    // Throws std::runtime_error when the options cannot be announced.
    void start();
    // Sends the goodbye, then calls done (on the io_context).
    void goodbye(std::function<void()> done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandem::device
