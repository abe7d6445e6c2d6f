// The registry in the relay's configuration file, read at start and again on
// reload() (off the I/O thread); a file that does not load then changes nothing.
#pragma once

#include <asio.hpp>

#include <memory>

#include "config_loader.hpp"
#include "registry.hpp"

namespace tandem::relay_server {

class FileRegistry : public Registry {
public:
    // `settled` runs after each reload, taken or not.
    FileRegistry(asio::io_context& io, std::string path, std::function<void()> settled = {});
    relay::RelayConfig initial() override;
    void watch(Changed changed) override;
    void stop() override;
    // On the I/O thread, after watch().
    void reload();

private:
    asio::io_context& io_;
    std::string path_;
    std::function<void()> settled_;
    std::unique_ptr<ConfigReloader> reloader_;
};

}  // namespace tandem::relay_server
