#include "daemon_support/signals.hpp"

#include <csignal>

namespace tandem::daemon {

DaemonSignals::DaemonSignals(asio::io_context& io, Handlers handlers)
    : hangup_(io, SIGHUP), stop_(io, SIGTERM, SIGINT), handlers_(std::move(handlers)) {
    awaitHangup();
    awaitStop();
}

void DaemonSignals::stop() {
    std::error_code ignored;
    hangup_.cancel(ignored);
    stop_.cancel(ignored);
}

void DaemonSignals::awaitHangup() {
    hangup_.async_wait([this](const std::error_code& ec, int) {
        if (ec) return;
        if (handlers_.reload) handlers_.reload();
        awaitHangup();
    });
}

void DaemonSignals::awaitStop() {
    stop_.async_wait([this](const std::error_code& ec, int signal) {
        if (ec) return;
        if (!draining_) {
            draining_ = true;
            if (handlers_.drain) handlers_.drain(signal);
            awaitStop();
        } else if (handlers_.stopNow) {
            handlers_.stopNow(signal);
        }
    });
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

}  // namespace tandem::daemon
