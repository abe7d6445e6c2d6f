#include "config_loader.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "daemon_support/safe_file.hpp"
#include "log.hpp"

namespace tandem::relay_server {

relay::RelayConfig loadConfig(const std::string& path) {
    // The file holds the server keys in the clear.
    const std::string text = daemon::readFileSafely(path, 16 * 1024 * 1024, daemon::Privacy::OwnerOnly);
    try {
        return relay::parseRelayConfig(text);
    } catch (const relay::ConfigError& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

std::string sizeOf(const relay::RelayConfig& config) {
    return std::to_string(config.products.size()) + " products and " + std::to_string(config.devices.size()) +
           " devices";
}

// What the loading thread may still reach after the reloader is gone.
struct ConfigReloader::Shared {
    std::mutex lock;
    asio::io_context* io;  // null once the reloader is gone
    ConfigReloader* owner;
};

ConfigReloader::ConfigReloader(asio::io_context& io, std::string path, Apply apply, std::function<void()> settled)
    : shared_(std::make_shared<Shared>()), path_(std::move(path)), apply_(std::move(apply)),
      settled_(std::move(settled)) {
    shared_->io = &io;
    shared_->owner = this;
}

ConfigReloader::~ConfigReloader() {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->io = nullptr;
    shared_->owner = nullptr;
}

void ConfigReloader::reload() {
    if (loading_) {
        again_ = true;
        return;
    }
    start();
}

void ConfigReloader::start() {
    loading_ = true;
    std::thread([shared = shared_, path = path_] {
        std::optional<relay::RelayConfig> config;
        std::string error;
        try {
            config = loadConfig(path);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard<std::mutex> hold(shared->lock);
        if (!shared->io) return;
        asio::post(*shared->io, [shared, config = std::move(config), error]() mutable {
            ConfigReloader* owner;
            {
                std::lock_guard<std::mutex> again(shared->lock);
                owner = shared->owner;
            }
            if (!owner) return;
            if (config) {
                try {
                    logLine(owner->apply_(std::move(*config)));
                } catch (const std::runtime_error& e) {
                    error = owner->path_ + ": " + e.what();
                    config.reset();
                }
            }
            if (!config) logWarning("configuration not reloaded, the previous one stays: " + error);
            if (owner->settled_) owner->settled_();
            owner->finished();
        });
    }).detach();
}

void ConfigReloader::finished() {
    loading_ = false;
    if (again_) {
        again_ = false;
        start();
    }
}

}  // namespace tandem::relay_server
