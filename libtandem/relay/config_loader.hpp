// The relay's configuration file: read at start, and again on SIGHUP on a
// thread of its own, so that a slow or strange file never stops the I/O
// thread that serves every connection.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>

#include "daemon_support/relay_config.hpp"

namespace tandem::relay_server {

// A regular file, private to its owner, of at most 16 MiB. Throws
// std::runtime_error naming the file and what is wrong with it.
relay::RelayConfig loadConfig(const std::string& path);
// "2 products and 5 devices", for the log.
std::string sizeOf(const relay::RelayConfig& config);

class ConfigReloader {
public:
    // `apply` runs on the io_context with a configuration that loaded, and
    // returns the line to log; a std::runtime_error from it refuses the file.
    // `settled` runs after each reload, taken or not.
    using Apply = std::function<std::string(relay::RelayConfig)>;
    ConfigReloader(asio::io_context& io, std::string path, Apply apply, std::function<void()> settled = {});
    // A load still running is left to finish on its own; its result is dropped.
    ~ConfigReloader();
    ConfigReloader(const ConfigReloader&) = delete;
    ConfigReloader& operator=(const ConfigReloader&) = delete;

    // On the io_context's thread. A reload asked for during a load runs once
    // that load is done.
    void reload();

private:
    struct Shared;
    void start();
    void finished();

    std::shared_ptr<Shared> shared_;
    std::string path_;
    Apply apply_;
    std::function<void()> settled_;
    bool loading_ = false;
    bool again_ = false;
};

}  // namespace tandem::relay_server
