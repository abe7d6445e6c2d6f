#include "service_forwarder.hpp"

#include <iostream>

#include "tunnel/stream_pipe.hpp"

namespace tandem::device {

using asio::ip::tcp;

struct ServiceForwarder::Forward {
    explicit Forward(asio::io_context& io) : resolver(io), socket(io), timer(io) {}
    std::uint64_t id = 0;
    std::uint64_t connection = 0;
    std::shared_ptr<tunnel::StreamPipe> pipe;
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    bool connected = false;

    void cancel() {
        resolver.cancel();
        timer.cancel();
        std::error_code ec;
        socket.close(ec);
    }
};

std::shared_ptr<ServiceForwarder> ServiceForwarder::create(asio::io_context& io,
                                                           std::map<std::string, ServiceTarget> services,
                                                           Limits limits) {
    return std::shared_ptr<ServiceForwarder>(new ServiceForwarder(io, std::move(services), limits));
}

ServiceForwarder::ServiceForwarder(asio::io_context& io, std::map<std::string, ServiceTarget> services,
                                   Limits limits)
    : io_(io), services_(std::move(services)), limits_(limits) {}

ServiceForwarder::~ServiceForwarder() { shutdown(); }

bool ServiceForwarder::offers(const std::string& service) const { return services_.count(service) != 0; }

void ServiceForwarder::forward(std::uint64_t connection, const std::string& service,
                               std::shared_ptr<session::Stream> stream) {
    if (!stream) return;
    auto entry = services_.find(service);
    if (entry == services_.end()) {
        stream->reset();
        return;
    }
    std::size_t& mine = perConnection_[connection];
    if (forwards_.size() >= limits_.total || mine >= limits_.perConnection) {
        if (mine == 0) perConnection_.erase(connection);
        std::cerr << "tandem-device: service " << service << ": too many streams, refused\n";
        stream->reset();
        return;
    }
    ++mine;
    auto f = std::make_shared<Forward>(io_);
    f->id = nextId_++;
    f->connection = connection;
    std::weak_ptr<ServiceForwarder> weak = weak_from_this();
    const std::uint64_t id = f->id;
    f->pipe = tunnel::StreamPipe::create(io_.get_executor(), std::move(stream), [weak, id] {
        if (auto self = weak.lock()) self->remove(id);
    });
    forwards_.emplace(id, f);
    connect(f, service, entry->second);
}

void ServiceForwarder::connect(const std::shared_ptr<Forward>& f, const std::string& service,
                               const ServiceTarget& target) {
    const std::string what = service + " (" + target.host + ":" + std::to_string(target.port) + ")";
    std::weak_ptr<Forward> weak = f;
    auto fail = [weak, what](const std::error_code& ec) {
        auto f = weak.lock();
        if (!f || f->pipe->finished()) return;
        std::cerr << "tandem-device: service " << what << " unreachable: " << ec.message() << "\n";
        f->cancel();
        f->pipe->abort();
    };
    f->timer.expires_after(limits_.connectTimeout);
    f->timer.async_wait([weak, fail](std::error_code ec) {
        auto f = weak.lock();
        if (ec || !f || f->connected) return;
        fail(asio::error::timed_out);
    });
    f->resolver.async_resolve(
        target.host, std::to_string(target.port), tcp::resolver::numeric_service,
        [weak, fail](std::error_code ec, tcp::resolver::results_type results) {
            auto f = weak.lock();
            if (!f || f->pipe->finished()) return;
            if (ec) {
                fail(ec);
                return;
            }
            asio::async_connect(f->socket, results, [weak, fail](std::error_code ec, const tcp::endpoint&) {
                auto f = weak.lock();
                if (!f || f->pipe->finished()) return;
                if (ec) {
                    fail(ec);
                    return;
                }
                f->connected = true;
                f->timer.cancel();
                f->pipe->attach(std::move(f->socket));
            });
        });
}

void ServiceForwarder::remove(std::uint64_t id) {
    auto it = forwards_.find(id);
    if (it == forwards_.end()) return;
    auto f = it->second;
    forwards_.erase(it);
    f->cancel();
    auto c = perConnection_.find(f->connection);
    if (c != perConnection_.end() && --c->second == 0) perConnection_.erase(c);
}

void ServiceForwarder::shutdown() {
    auto all = std::move(forwards_);
    forwards_.clear();
    perConnection_.clear();
    for (auto& [_, f] : all) {
        f->cancel();
        f->pipe->abort();
    }
}

}  // namespace tandem::device
