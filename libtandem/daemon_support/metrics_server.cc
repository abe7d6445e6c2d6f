/*
 * Serves one plain-text page of numbers over HTTP, and builds its text. Once started, the server
 * keeps one accept pending; each accepted socket gets a connection object that is read until its
 * header ends, answered once and closed. The completion handlers hold shared pointers to the state
 * and the connection, so both outlive the server object while work is pending. The count of open
 * connections is changed without a lock, so the handlers must not run at the same time.
 */
#include "daemon_support/metrics_server.hpp"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "relay_protocol/host_port.hpp"

namespace tandem::daemon {
namespace {

// Tested after each read while the header is unfinished. A read adds at most 1024 bytes, so the
// buffer never exceeds 8192 + 1024 = 9216.
constexpr std::size_t kMaxRequest = 8192;
// Runs from the accept to the end of the reply and is not renewed by a read, so a client sending a
// byte at a time gains nothing.
constexpr auto kRequestBound = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 16;

// 17 significant digits bring a double back exactly when parsed: 0.1 becomes 0.10000000000000001.
// NaN is spelled out because printf writes it in lower case, perhaps with a sign.
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The length counts the body's bytes, not characters. Every reply announces the close, since a
// connection carries one request only.
std::string response(const char* status, const std::string& type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

void MetricsText::family(const std::string& name, const std::string& help, const char* type, double value) {
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + number(value) + "\n";
}

// Labels go in as they are, so the caller must quote and escape them: reason="busy" with 3 gives
// name{reason="busy"} 3. With no samples the HELP and TYPE lines are still written.
void MetricsText::counters(const std::string& name, const std::string& help,
                           const std::vector<std::pair<std::string, double>>& samples) {
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " counter\n";
    for (const auto& [labels, value] : samples) text_ += name + "{" + labels + "} " + number(value) + "\n";
}

void MetricsText::gauge(const std::string& name, const std::string& help, double value) {
    family(name, help, "gauge", value);
}

void MetricsText::counter(const std::string& name, const std::string& help, double value) {
    family(name, help, "counter", value);
}

// Skipping names with a leading dot leaves out "." and "..". The listing includes the descriptor
// that opendir itself holds, hence the one taken off: five entries mean four descriptors.
long openFileDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    long n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;  // the directory's own
}

// Must be owned by a shared_ptr before accept() runs, because shared_from_this() needs an owner.
// The io_context is held by reference and must outlive it.
struct MetricsServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, Collect collect) : io(io), acceptor(io), collect(std::move(collect)) {}

    struct Connection {
        asio::ip::tcp::socket socket;
        // Declared after the socket because its constructor takes the executor from the socket
        // already moved in.
        asio::steady_timer timer;
        std::string request, reply;
        explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    };

    asio::io_context& io;
    asio::ip::tcp::acceptor acceptor;
    Collect collect;
    // Raised in serve() and lowered in done(). Each connection must reach done() exactly once, or
    // the limit drifts.
    std::size_t open = 0;
    bool stopped = false;

    void accept() {
        auto self = shared_from_this();
        // Above the limit the new socket is simply dropped: it closes when the handler returns,
        // and accepting goes on.
        acceptor.async_accept([self](std::error_code ec, asio::ip::tcp::socket socket) {
            // An accept may have succeeded just before stop() with its handler still queued; the
            // flag keeps that one from being served.
            if (self->stopped || ec == asio::error::operation_aborted) return;
            if (!ec && self->open < kMaxConnections) self->serve(std::make_shared<Connection>(std::move(socket)));
            self->accept();
        });
    }

    void serve(std::shared_ptr<Connection> c) {
        ++open;
        c->timer.expires_after(kRequestBound);
        // On expiry only the socket is closed. The pending read or write then completes with an
        // error or ends as usual, and that path calls done(). A cancelled timer arrives here with
        // an error and does nothing.
        c->timer.async_wait([c](std::error_code ec) {
            if (!ec) c->socket.close(ec);
        });
        read(std::move(c));
    }

    void read(std::shared_ptr<Connection> c) {
        auto self = shared_from_this();
        // Captured by the handler so that the memory lasts until the read completes.
        auto buf = std::make_shared<std::array<char, 1024>>();
        c->socket.async_read_some(asio::buffer(*buf), [self, c, buf](std::error_code ec, std::size_t n) {
            if (ec) return self->done(c);
            c->request.append(buf->data(), n);
            // The whole text is searched, as the blank line may be split between two reads. Bare
            // newlines are accepted as well.
            if (c->request.find("\r\n\r\n") == std::string::npos && c->request.find("\n\n") == std::string::npos) {
                if (c->request.size() > kMaxRequest) return self->answer(c, response("431 Request Header Fields Too Large", "text/plain", "too large\n"));
                return self->read(c);
            }
            // The space or question mark after the path keeps longer paths such as /metricsfoo
            // from matching.
            const bool get = c->request.rfind("GET /metrics ", 0) == 0 || c->request.rfind("GET /metrics?", 0) == 0;
            self->answer(c, get ? response("200 OK", "text/plain; version=0.0.4; charset=utf-8", self->collect())
                                : response("404 Not Found", "text/plain", "only GET /metrics is served\n"));
        });
    }

    void answer(std::shared_ptr<Connection> c, std::string reply) {
        // The write only refers to its buffer, so the text is kept in the connection until the
        // handler has run.
        c->reply = std::move(reply);
        auto self = shared_from_this();
        asio::async_write(c->socket, asio::buffer(c->reply), [self, c](std::error_code, std::size_t) {
            std::error_code ignored;
            c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            self->done(c);
        });
    }

    void done(const std::shared_ptr<Connection>& c) {
        std::error_code ignored;
        c->timer.cancel();
        c->socket.close(ignored);
        --open;
    }
};

MetricsServer::MetricsServer(asio::io_context& io, Collect collect)
    : impl_(std::make_shared<Impl>(io, std::move(collect))) {}

MetricsServer::~MetricsServer() { stop(); }

// Throws before the acceptor is opened if the text, the address or its reach is unacceptable. A
// wildcard address is not loopback, so it too needs `anyAddress`.
void MetricsServer::start(const std::string& listen, bool anyAddress) {
    auto hp = relay::parseHostPort(listen, /*allowPortZero=*/true);
    if (!hp) throw std::runtime_error("--metrics needs ADDR:PORT, e.g. 127.0.0.1:9593: " + listen);
    std::error_code ec;
    const auto address = asio::ip::make_address(hp->host, ec);
    if (ec) throw std::runtime_error("--metrics needs a numeric address, not " + hp->host);
    if (!address.is_loopback() && !anyAddress)
        throw std::runtime_error("--metrics " + listen +
                                 " is not a loopback address: the numbers would be open to the network; "
                                 "add --metrics-public to mean it");
    const asio::ip::tcp::endpoint endpoint(address, hp->port);
    auto& a = impl_->acceptor;
    // Each step runs only if the earlier ones succeeded, so `ec` keeps the first failure. Address
    // reuse must be set before the bind; it lets a restarted daemon bind while old connections are
    // still in TIME_WAIT.
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(16, ec);
    if (ec) throw std::runtime_error("cannot serve metrics on " + listen + ": " + ec.message());
    impl_->accept();
}

// Tells which port the system chose when start() was given port 0. Returns 0 when the acceptor is
// not open.
std::uint16_t MetricsServer::port() const {
    std::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

// Ends the pending accept but leaves open connections to finish or hit their time bound. A second
// call is harmless, as when the destructor follows an explicit stop.
void MetricsServer::stop() {
    impl_->stopped = true;
    std::error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace tandem::daemon
