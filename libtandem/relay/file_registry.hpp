// The registry in the relay's configuration file, read at start and again on
// SIGHUP (off the I/O thread); a file that does not load then changes nothing.
#pragma once

#include <asio.hpp>

#include <memory>

#include "config_loader.hpp"
#include "registry.hpp"

namespace tandem::relay_server {

class FileRegistry : public Registry {
public:
    FileRegistry(asio::io_context& io, std::string path);
    relay::RelayConfig initial() override;
    void watch(Changed changed) override;
    void stop() override;

private:
    void awaitHangup();

    asio::io_context& io_;
    std::string path_;
    asio::signal_set hangup_;
    std::unique_ptr<ConfigReloader> reloader_;
};

}  // namespace tandem::relay_server
