// How the daemons take signals: SIGHUP is never fatal (it asks for a
// reload), the first SIGTERM or SIGINT asks for a drain and a second one to
// stop at once. Handlers run on the io_context's thread.
#pragma once

#include <asio.hpp>

#include <functional>

namespace tandem::daemon {

class DaemonSignals {
public:
    struct Handlers {
        std::function<void()> reload;
        std::function<void(int signal)> drain;
        std::function<void(int signal)> stopNow;
    };
    DaemonSignals(asio::io_context& io, Handlers handlers);
    void stop();

private:
    void awaitHangup();
    void awaitStop();

    asio::signal_set hangup_;
    asio::signal_set stop_;
    Handlers handlers_;
    bool draining_ = false;
};

const char* signalName(int signal);

}  // namespace tandem::daemon
