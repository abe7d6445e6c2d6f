// tandem-relay: devices attach to it, clients reach them through it.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <iostream>

#include "config_loader.hpp"
#include "daemon_support/key_file.hpp"
#include "file_limit.hpp"
#include "io_pool.hpp"
#include "log.hpp"
#include "relay_options.hpp"
#include "daemon_support/relay_config.hpp"
#include "server.hpp"

using namespace tandem;
using namespace tandem::relay_server;


int main(int argc, char** argv) {
    return daemon::runDaemon("tandem-relay", argc, argv, parseOptions, usage, [](Options& options) {
        const FileLimit files = raiseFileLimit();
        relay::RelayConfig config = loadConfig(options.configFile);
        const std::string size = sizeOf(config);
        const std::string capacity = describeCapacity(files, config.limits.maxAttachments, config.limits.maxClients,
                                                      config.limits.maxHandshakes);
        auto key = crypto::loadOrCreateKey(options.keyFile);

        // The acceptor and the signals run on this thread, the connections on the pool's.
        asio::io_context io;
        IoPool pool(options.threads ? options.threads : defaultThreadCount());
        Server server(io, pool, std::move(config), key.get());
        server.start(options.listen);

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const std::error_code& ec, int) {
            if (ec) return;
            logLine("stopping");
            server.stop();
            io.stop();
        });
        // SIGHUP reads the configuration file again; one that does not load changes nothing.
        ConfigReloader reloader(io, options.configFile,
                                [&server](relay::RelayConfig next) { server.reload(std::move(next)); });
        asio::signal_set hangup(io, SIGHUP);
        std::function<void()> awaitHangup = [&] {
            hangup.async_wait([&](const std::error_code& ec, int) {
                if (ec) return;
                reloader.reload();
                awaitHangup();
            });
        };
        awaitHangup();

        logLine("listening on " + server.address() + ":" + std::to_string(server.port()) + " with " + size + ", " +
                std::to_string(pool.size()) + " I/O threads");
        logLine(capacity);
        nlohmann::json ready = {{"event", "ready"},
                                {"address", server.address()},
                                {"port", server.port()},
                                {"fingerprint", server.fingerprint()}};
        std::cout << ready.dump() << std::endl;
        io.run();
        // Runs what stop() set going, while the server is still there: a write
        // that was queued holds its attachment or splice until it completes.
        io.restart();
        io.poll();
        pool.stopAndDrain();
        return 0;
    });
}
