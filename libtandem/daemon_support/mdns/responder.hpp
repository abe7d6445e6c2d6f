// A DNS-SD responder for one service instance: probes for its names (and
// renames on conflict), announces, answers queries, says goodbye. Runs on an
// io_context of the caller's; every member but create runs on its thread.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>

#include "daemon_support/mdns/zone.hpp"

namespace tandem::mdns {

class Responder {
public:
    static std::shared_ptr<Responder> create(asio::io_context& io, ResponderConfig config);
    virtual ~Responder() = default;

    // Runs each time probing ends and the names are announced, with the
    // names that won (after any rename). Set before start.
    using Announced = std::function<void(const std::string& instance, const std::string& host)>;
    virtual void onAnnounced(Announced announced) = 0;
    // Opens the sockets and begins probing; false when no interface can be used.
    virtual bool start() = 0;
    // Withdraws every record (TTL 0), then stops and calls done on the io_context.
    virtual void goodbye(std::function<void()> done) = 0;
    // Stops without a goodbye.
    virtual void stop() = 0;

    // The names in use, after any rename ("D (2)._tandem._tcp.local").
    virtual std::string instanceName() const = 0;
    virtual std::string hostName() const = 0;
    // Whether probing has finished and the records are announced.
    virtual bool announced() const = 0;
};

}  // namespace tandem::mdns
