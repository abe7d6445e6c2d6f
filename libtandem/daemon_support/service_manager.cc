#include "daemon_support/service_manager.hpp"

#ifdef TANDEM_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif
#include <time.h>

#include <cstdint>

namespace tandem::daemon {
namespace {

#ifdef TANDEM_HAVE_SYSTEMD
void notify(const std::string& state) { sd_notify(0, state.c_str()); }
bool watchdogInterval(uint64_t& usec) { return sd_watchdog_enabled(0, &usec) > 0 && usec > 0; }
#else
void notify(const std::string&) {}
bool watchdogInterval(uint64_t&) { return false; }
#endif

// Status lines are one line.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

ServiceManager::ServiceManager(asio::io_context& io) : watchdog_(io) {
    uint64_t usec = 0;
    if (watchdogInterval(usec)) interval_ = std::chrono::microseconds(usec);
}

ServiceManager::~ServiceManager() { stop(); }

void ServiceManager::ready(const std::string& status) {
    notify("READY=1\nSTATUS=" + oneLine(status));
    if (interval_.count() > 0 && !pinging_) {
        pinging_ = true;
        ping();
    }
}

void ServiceManager::reloading() {
    // MONOTONIC_USEC lets a Type=notify-reload unit tell this reload from an earlier one.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceManager::stopping(const std::string& status) { notify("STOPPING=1\nSTATUS=" + oneLine(status)); }

void ServiceManager::stop() {
    pinging_ = false;
    std::error_code ignored;
    watchdog_.cancel();
}

void ServiceManager::ping() {
    notify("WATCHDOG=1");
    // Twice per interval, as sd_watchdog_enabled(3) advises.
    watchdog_.expires_after(interval_ / 2);
    watchdog_.async_wait([this](const std::error_code& ec) {
        if (!ec && pinging_) ping();
    });
}

}  // namespace tandem::daemon
