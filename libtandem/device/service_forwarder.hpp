// The device's side of tunnels: each accepted stream for a configured service
// is spliced to a new TCP connection to that service's HOST:PORT. The service
// name only selects an entry of the configuration; no stream ever reaches any
// other address.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <string>

#include "options.hpp"
#include "session/stream.hpp"

namespace tandem::device {

class ServiceForwarder : public std::enable_shared_from_this<ServiceForwarder> {
public:
    struct Limits {
        std::size_t perConnection = 256;
        std::size_t total = 4096;
        std::chrono::milliseconds connectTimeout{10000};
    };

    static std::shared_ptr<ServiceForwarder> create(asio::io_context& io,
                                                    std::map<std::string, ServiceTarget> services,
                                                    Limits limits);
    static std::shared_ptr<ServiceForwarder> create(asio::io_context& io,
                                                    std::map<std::string, ServiceTarget> services) {
        return create(io, std::move(services), Limits{});
    }
    ~ServiceForwarder();

    // Whether `service` is configured (the answer to a client's query).
    bool offers(const std::string& service) const;
    // Takes one accepted stream of the client connection `connection` (a key
    // that no other connection gets). A service that is not
    // configured, a limit reached or a service that cannot be reached resets
    // the stream; other streams go on.
    void forward(std::uint64_t connection, const std::string& service,
                 std::shared_ptr<session::Stream> stream);
    // Resets every stream (on the io_context's thread).
    void shutdown();

    std::size_t streamCount() const { return forwards_.size(); }

private:
    struct Forward;
    ServiceForwarder(asio::io_context& io, std::map<std::string, ServiceTarget> services, Limits limits);
    void connect(const std::shared_ptr<Forward>& f, const std::string& service, const ServiceTarget& target);
    // Tries endpoints[next] and those after it in turn.
    static void connectTo(const std::shared_ptr<Forward>& f, std::vector<asio::ip::tcp::endpoint> endpoints,
                          std::size_t next, std::function<void(const std::error_code&)> fail);
    void remove(std::uint64_t id);

    asio::io_context& io_;
    const std::map<std::string, ServiceTarget> services_;
    const Limits limits_;
    std::map<std::uint64_t, std::shared_ptr<Forward>> forwards_;
    std::map<std::uint64_t, std::size_t> perConnection_;
    std::uint64_t nextId_ = 1;
};

}  // namespace tandem::device
