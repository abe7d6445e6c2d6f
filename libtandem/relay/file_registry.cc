#include "file_registry.hpp"

namespace tandem::relay_server {

FileRegistry::FileRegistry(asio::io_context& io, std::string path, std::function<void()> settled)
    : io_(io), path_(std::move(path)), settled_(std::move(settled)) {}

relay::RelayConfig FileRegistry::initial() { return loadConfig(path_); }

void FileRegistry::watch(Changed changed) {
    reloader_ = std::make_unique<ConfigReloader>(
        io_, path_,
        [changed = std::move(changed)](relay::RelayConfig config) {
            const std::string size = sizeOf(config);
            changed(std::move(config));
            return "configuration reloaded: " + size;
        },
        settled_);
}

void FileRegistry::stop() { reloader_.reset(); }

void FileRegistry::reload() {
    if (reloader_) reloader_->reload();
}

}  // namespace tandem::relay_server
