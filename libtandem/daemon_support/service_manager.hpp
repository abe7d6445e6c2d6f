// What a daemon tells its supervisor: systemd's notification protocol
// (sd_notify, when NOTIFY_SOCKET is set; nothing otherwise), with watchdog
// pings from the daemon's main I/O thread, so that a thread that hangs
// stops them.
#pragma once

#include <asio.hpp>

#include <string>

namespace tandem::daemon {

class ServiceManager {
public:
    explicit ServiceManager(asio::io_context& io);
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Serving; `status` is a line for `systemctl status`. Starts the watchdog
    // pings when the unit asks for them.
    void ready(const std::string& status);
    // A reload began; ready() again once it is done.
    void reloading();
    void stopping(const std::string& status);
    void stop();

private:
    void ping();

    asio::steady_timer watchdog_;
    std::chrono::microseconds interval_{0};
    bool pinging_ = false;
};

}  // namespace tandem::daemon
