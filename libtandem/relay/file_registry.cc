#include "file_registry.hpp"

#include <csignal>

namespace tandem::relay_server {

FileRegistry::FileRegistry(asio::io_context& io, std::string path)
    : io_(io), path_(std::move(path)), hangup_(io, SIGHUP) {}

relay::RelayConfig FileRegistry::initial() { return loadConfig(path_); }

void FileRegistry::watch(Changed changed) {
    reloader_ = std::make_unique<ConfigReloader>(io_, path_, std::move(changed));
    awaitHangup();
}

void FileRegistry::stop() {
    std::error_code ignored;
    hangup_.cancel(ignored);
}

void FileRegistry::awaitHangup() {
    hangup_.async_wait([this](const std::error_code& ec, int) {
        if (ec) return;
        reloader_->reload();
        awaitHangup();
    });
}

}  // namespace tandem::relay_server
