#include "service_forwarder.hpp"

#include <iostream>

#include "daemon_support/log.hpp"
#include "daemon_support/file_limit.hpp"
#include "daemon_support/log_budget.hpp"
#include "tunnel/stream_pipe.hpp"

namespace tandem::device {

using asio::ip::tcp;

namespace {
// Clients open the streams: their failures must not flood the log.
daemon::LogBudget streamLines(64, std::chrono::milliseconds(100));
void logStream(const std::string& line) {
    const std::string out = streamLines.pass(line);
    if (!out.empty()) daemon::log(daemon::LogLevel::Warning, out);
}
}  // namespace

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
        logStream("service " + service + ": too many streams, refused");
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
        logStream("service " + what + " unreachable: " + daemon::describeSocketFailure(ec));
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
            std::vector<tcp::endpoint> endpoints;
            for (const auto& r : results) endpoints.push_back(r.endpoint());
            connectTo(f, std::move(endpoints), 0, fail);
        });
}

// Asio's connect over a range reports a socket it could not open (out of
// descriptors) as "operation aborted"; each address is tried here instead,
// so that the cause reaches the log.
void ServiceForwarder::connectTo(const std::shared_ptr<Forward>& f, std::vector<tcp::endpoint> endpoints,
                                 std::size_t next, std::function<void(const std::error_code&)> fail) {
    std::error_code ec = asio::error::host_not_found;
    for (; next < endpoints.size(); ++next) {
        f->socket.close(ec);
        f->socket.open(endpoints[next].protocol(), ec);
        if (!ec) break;
        if (daemon::outOfDescriptors(ec)) return fail(ec);
    }
    if (next >= endpoints.size()) return fail(ec);
    std::weak_ptr<Forward> weak = f;
    const tcp::endpoint to = endpoints[next];
    f->socket.async_connect(to, [weak, endpoints = std::move(endpoints), next, fail](std::error_code cec) mutable {
        auto f = weak.lock();
        if (!f || f->pipe->finished()) return;
        if (cec) {
            if (next + 1 < endpoints.size()) return connectTo(f, std::move(endpoints), next + 1, fail);
            return fail(cec);
        }
        f->connected = true;
        f->timer.cancel();
        f->pipe->attach(std::move(f->socket));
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
