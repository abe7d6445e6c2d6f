// Numbers for a monitoring system: an HTTP endpoint that serves GET /metrics
// in Prometheus's text exposition format (version 0.0.4). It listens on
// loopback unless the operator says otherwise; each request is read within a
// bound and answered with what `collect` returns at that moment, on the
// io_context's thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tandem::daemon {

// Builds an exposition: one family at a time, each with its HELP and TYPE.
class MetricsText {
public:
    void gauge(const std::string& name, const std::string& help, double value);
    void counter(const std::string& name, const std::string& help, double value);
    // One family, a sample per label set, e.g. {"reason=\"busy\"", 3}.
    void counters(const std::string& name, const std::string& help,
                  const std::vector<std::pair<std::string, double>>& samples);
    const std::string& text() const { return text_; }

private:
    void family(const std::string& name, const std::string& help, const char* type, double value);
    std::string text_;
};

// Descriptors open in this process, from /proc/self/fd; -1 when unknown.
long openFileDescriptors();

class MetricsServer {
public:
    using Collect = std::function<std::string()>;
    MetricsServer(asio::io_context& io, Collect collect);
    ~MetricsServer();
    // "ADDR:PORT"; a non-loopback address only when `anyAddress`. Throws
    // std::runtime_error with the reason.
    void start(const std::string& listen, bool anyAddress);
    std::uint16_t port() const;
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandem::daemon
