// tandem-relay: devices attach to it, clients reach them through it.
// "tandem-relay registry ..." manages a fleet's registry in Redis instead.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

#include "config_loader.hpp"
#include "daemon_support/key_file.hpp"
#include "file_limit.hpp"
#include "file_registry.hpp"
#include "fleet.hpp"
#include "heap_trim.hpp"
#include "io_pool.hpp"
#include "log.hpp"
#include "registry_command.hpp"
#include "relay_options.hpp"
#include "server.hpp"
#include "tls_contexts.hpp"

using namespace tandem;
using namespace tandem::relay_server;

namespace {

// With --redis the file only sets the limits: a list in it would be a second registry.
relay::RelayLimits limitsFor(const Options& options) {
    if (options.configFile.empty()) return {};
    relay::RelayConfig file = loadConfig(options.configFile);
    if (!file.products.empty() || !file.devices.empty())
        throw std::runtime_error(options.configFile +
                                 ": with --redis the products and devices live in Redis; leave both lists empty");
    return file.limits;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "registry") == 0) return registryCommand(argc - 1, argv + 1);
    return daemon::runDaemon("tandem-relay", argc, argv, parseOptions, usage, [](Options& options) {
        const FileLimit files = raiseFileLimit();
        auto key = crypto::loadOrCreateKey(options.keyFile);
        // The acceptor, the signals and the registry's news run on this thread, the connections on the pool's.
        asio::io_context io;

        std::unique_ptr<Fleet> fleet;
        std::unique_ptr<Registry> fileRegistry;
        Registry* registry = nullptr;
        if (!options.redisUrl.empty()) {
            std::string error;
            auto redis = redisAddressFrom(options.redisUrl, error);
            if (!redis) throw std::runtime_error("--redis: " + error);
            fleet = std::make_unique<Fleet>(io, FleetSettings{*redis, RedisTiming{}, options.advertise,
                                                              limitsFor(options)});
            fleet->start();
            registry = &fleet->registry();
            logLine("one of a fleet: Redis " + redis->describe() + ", advertised as " + options.advertise);
        } else {
            fileRegistry = std::make_unique<FileRegistry>(io, options.configFile);
            registry = fileRegistry.get();
        }
        relay::RelayConfig config = registry->initial();
        const std::string size = sizeOf(config);
        const std::string capacity = describeCapacity(files, config.limits.maxAttachments, config.limits.maxClients,
                                                      config.limits.maxHandshakes);

        const std::size_t threads = options.threads ? options.threads : defaultThreadCount();
        // Before the pool: every connection on it ends before these do.
        TlsContexts tls(threads, key.get());
        IoPool pool(threads);
        Server server(io, pool, tls, std::move(config), key.get());
        if (fleet) {
            server.setDirectory(fleet.get());
            fleet->onOpenRequest([&server](const OpenRequest& request) { server.openForFleet(request); });
        }
        server.start(options.listen);
        registry->watch([&server](relay::RelayConfig next) { server.reload(std::move(next)); });
        HeapTrim trim(io, std::chrono::seconds(5), [&server] { return server.accepted(); });
        trim.start();

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const std::error_code& ec, int) {
            if (ec) return;
            logLine("stopping");
            registry->stop();
            server.stop();
            trim.stop();
            io.stop();
        });

        logLine("listening on " + server.address() + ":" + std::to_string(server.port()) + " with " + size + ", " +
                std::to_string(pool.size()) + " I/O threads");
        logLine(capacity);
        nlohmann::json ready = {{"event", "ready"},
                                {"address", server.address()},
                                {"port", server.port()},
                                {"fingerprint", server.fingerprint()}};
        std::cout << ready.dump() << std::endl;
        io.run();
        // The fleet's threads end first: nothing they post can come after the last poll.
        if (fleet) fleet->stop();
        // Runs what stop() set going, while the server is still there: a write
        // that was queued holds its attachment or splice until it completes.
        io.restart();
        io.poll();
        pool.stopAndDrain();
        return 0;
    });
}
