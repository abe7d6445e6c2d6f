// tandem-relay: devices attach to it, clients reach them through it.
// "tandem-relay registry ..." manages a fleet's registry in Redis instead.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstring>
#include <iostream>
#include <memory>

#include "config_loader.hpp"
#include "daemon_support/key_file.hpp"
#include "daemon_support/metrics_server.hpp"
#include "daemon_support/service_manager.hpp"
#include "daemon_support/signals.hpp"
#include "file_limit.hpp"
#include "file_registry.hpp"
#include "fleet.hpp"
#include "heap_trim.hpp"
#include "io_pool.hpp"
#include "log.hpp"
#include "registry_command.hpp"
#include "relay_counters.hpp"
#include "relay_options.hpp"
#include "server.hpp"
#include "tls_contexts.hpp"

using namespace tandem;
using namespace tandem::relay_server;

namespace {

// With --redis the file only sets the limits: a list in it would be a second registry.
relay::RelayLimits limitsOf(const std::string& file, relay::RelayConfig config) {
    // Emptiness is the whole test: one product or one device in the file is enough to refuse it,
    // both at the start and when the limits are reloaded.
    if (!config.products.empty() || !config.devices.empty())
        throw std::runtime_error(file + ": with --redis the products and devices live in Redis; leave both lists empty");
    return config.limits;
}

relay::RelayLimits limitsFor(const Options& options) {
    // Without a file the limits are those of a default-constructed RelayLimits.
    if (options.configFile.empty()) return {};
    return limitsOf(options.configFile, loadConfig(options.configFile));
}

// What the relay starts with: the file's registry, or the fleet's read from Redis.
relay::RelayConfig startingConfig(const Options& options, const RedisAddress* redis) {
    // A null address selects the file. With Redis, limitsFor() is an argument and so is evaluated
    // before the call: a bad limits file fails without waiting for Redis to answer.
    if (!redis) return loadConfig(options.configFile);
    return readRegistryAtStart(*redis, RedisTiming{}, limitsFor(options), options.redisStartTimeout);
}

std::unique_ptr<RedisAddress> redisAddress(const Options& options) {
    // Null means that no --redis was given, and the callers choose between file and fleet by that
    // alone. A malformed URL throws instead, so it can't fall back to the file by accident.
    if (options.redisUrl.empty()) return nullptr;
    std::string error;
    auto redis = redisAddressFrom(options.redisUrl, error);
    if (!redis) throw std::runtime_error("--redis: " + error);
    return std::make_unique<RedisAddress>(*redis);
}

// --check: the key, the configuration and (with --redis) the registry in Redis, read but never written.
int check(const Options& options) {
    auto redis = redisAddress(options);
    std::string key = "a fresh key for each run (no --key)";
    if (!options.keyFile.empty()) {
        // Only looks for the key: a missing one is reported and left missing, where a real start
        // goes through loadOrCreateKey().
        auto loaded = crypto::loadKeyIfPresent(options.keyFile);
        key = loaded ? "key " + options.keyFile + ", fingerprint " + crypto::fingerprint(loaded.get())
                     : "key " + options.keyFile + " missing: made on the first run";
    }
    // Read before the first line is printed, so a configuration that throws leaves no half-written
    // report on stdout.
    const relay::RelayConfig config = startingConfig(options, redis.get());
    std::cout << "tandem-relay: " << key << "\n"
              << "listen " << options.listen.host << ":" << options.listen.port << "\n";
    if (redis)
        std::cout << "one of a fleet: Redis " << redis->describe() << " answers, advertised as " << options.advertise
                  << "\n";
    std::cout << "registry: " << sizeOf(config) << "\n"
              << "limits: " << config.limits.maxAttachments << " attachments, " << config.limits.maxClients
              << " clients, " << config.limits.maxHandshakes << " pending handshakes\n"
              << "configuration OK" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Shifts the arguments by one, so that "registry" stands where the program name was and its
    // own arguments follow.
    if (argc > 1 && std::strcmp(argv[1], "registry") == 0) return registryCommand(argc - 1, argv + 1);
    return daemon::runDaemon("tandem-relay", argc, argv, parseOptions, usage, [](Options& options) {
        if (options.flags.check) return check(options);
        // Raised before the relay opens its sockets; the result is kept for the capacity line in
        // the log.
        const FileLimit files = raiseFileLimit();
        // Owns the key for the whole run. The TLS contexts and the server get only the raw
        // pointer, so this has to be declared before them and destroyed after them.
        auto key = crypto::loadOrCreateKey(options.keyFile);
        // The acceptor, the signals and the registry's news run on this thread, the connections on the pool's.
        asio::io_context io;
        daemon::ServiceManager manager(io);
        const auto redis = redisAddress(options);
        // Redis refusing the relay, or never answering, ends the start: the supervisor should see it.
        relay::RelayConfig config = startingConfig(options, redis.get());

        std::unique_ptr<Fleet> fleet;
        std::unique_ptr<FileRegistry> fileRegistry;
        Registry* registry = nullptr;
        // The closing half of a reload: the SIGHUP handler reports reloading() first, and this
        // reports ready again. The file registry and the limits reloader share it.
        auto reloaded = [&manager] { manager.ready("reloaded"); };
        // Exactly one of fleet and fileRegistry is made, and `registry` borrows from it. The later
        // `if (fleet)` and `if (fileRegistry)` tests rely on that.
        if (redis) {
            fleet = std::make_unique<Fleet>(io, FleetSettings{*redis, RedisTiming{}, options.advertise, config.limits});
            fleet->start();
            registry = &fleet->registry();
            logLine("one of a fleet: Redis " + redis->describe() + ", advertised as " + options.advertise);
        } else {
            fileRegistry = std::make_unique<FileRegistry>(io, options.configFile, reloaded);
            registry = fileRegistry.get();
        }
        // Both texts are made now because config is moved into the server below, long before they
        // are logged.
        const std::string size = sizeOf(config);
        const std::string capacity = describeCapacity(files, config.limits.maxAttachments, config.limits.maxClients,
                                                      config.limits.maxHandshakes);

        // Zero threads in the options means one per core. The TLS contexts and the pool are given
        // the same number.
        const std::size_t threads = options.threads ? options.threads : defaultThreadCount();
        // Before the pool: every connection on it ends before these do.
        TlsContexts tls(threads, key.get());
        IoPool pool(threads);
        // The snapshot the server holds, for a reload of the limits alone.
        relay::RelayConfig current = config;
        Server server(io, pool, tls, std::move(config), key.get());
        // The fleet was started before there was a server, so the two are tied together only here:
        // the server gets the fleet as its directory, and the fleet's open requests go to the
        // server.
        if (fleet) {
            server.setDirectory(fleet.get());
            fleet->onOpenRequest([&server](const OpenRequest& request) { server.openForFleet(request); });
        }
        // Shared by reference between the metrics text, which shows it, and the first-signal
        // handler, which sets it.
        bool draining = false;
        // The callback reads the server, the snapshot and the flag by reference, so all three are
        // declared before the metrics server and outlive it.
        daemon::MetricsServer metrics(io, [&] {
            daemon::MetricsText m;
            m.gauge("tandem_relay_attachments", "Devices attached to this relay.", server.attachmentCount());
            m.gauge("tandem_relay_clients", "Clients waiting for their device or spliced to it.", server.clientCount());
            m.counter("tandem_relay_connections_accepted_total", "TCP connections accepted.", server.accepted());
            m.gauge("tandem_relay_registry_products", "Products in the registry last read.", current.products.size());
            m.gauge("tandem_relay_registry_devices", "Devices in the registry last read.", current.devices.size());
            if (fleet) m.gauge("tandem_relay_redis_up", "1 while the fleet's Redis answers, else 0.", fleet->redisReachable());
            m.gauge("tandem_relay_draining", "1 once SIGTERM or SIGINT asked for a drain.", draining);
            const RelayCounters& c = relayCounters();
            const auto opened = c.splicesOpened.load(), ended = c.splicesEnded.load();
            m.gauge("tandem_relay_splices_open", "Splices passing bytes now.", static_cast<double>(opened - ended));
            m.counter("tandem_relay_splices_total", "Splices made.", static_cast<double>(opened));
            m.counters("tandem_relay_splice_bytes_total", "Bytes passed by splices that ended, each way.",
                       {{"direction=\"to_device\"", static_cast<double>(c.bytesToDevice.load())},
                        {"direction=\"to_client\"", static_cast<double>(c.bytesToClient.load())}});
            std::vector<std::pair<std::string, double>> refusals;
            // A counter's index is the numeric value of its Refusal, so casting the index back
            // gives the label. Reasons that never occurred are listed too, with 0.
            for (std::size_t i = 0; i < RelayCounters::kRefusals; ++i)
                refusals.push_back({std::string("reason=\"") + relay::refusalName(static_cast<relay::Refusal>(i)) + "\"",
                                    static_cast<double>(c.refusals[i].load())});
            m.counters("tandem_relay_refusals_total", "Refusals sent, by reason.", refusals);
            const auto [pending, dropped] = server.handshakes();
            m.gauge("tandem_relay_handshakes_pending", "TLS handshakes not finished yet.", static_cast<double>(pending));
            m.counter("tandem_relay_handshakes_dropped_total", "Pending handshakes dropped to make room for newer ones.",
                      static_cast<double>(dropped));
            m.gauge("process_open_fds", "Open file descriptors.", daemon::openFileDescriptors());
            return m.text();
        });
        // Before the server listens: a mistake here must not leave its accept pending.
        if (!options.flags.metrics.empty()) metrics.start(options.flags.metrics, options.flags.metricsPublic);
        server.start(options.listen);
        // The snapshot is copied before `next` is moved into the server; the other way round,
        // current would be left with a moved-from value. The metrics and a limits reload both read
        // current afterwards.
        registry->watch([&server, &current](relay::RelayConfig next) {
            current = next;
            server.reload(std::move(next));
        });
        // Made only for a fleet member that also has a configuration file. Without a fleet, the
        // file registry rereads the whole file itself.
        std::unique_ptr<ConfigReloader> limitsReloader;
        if (fleet && !options.configFile.empty())
            limitsReloader = std::make_unique<ConfigReloader>(
                io, options.configFile,
                [&](relay::RelayConfig file) {
                    // The file passes the same test as at the start, so lists added to it since
                    // then throw here, before the registry, the snapshot or the server has
                    // changed.
                    const relay::RelayLimits limits = limitsOf(options.configFile, std::move(file));
                    fleet->registry().setLimits(limits);
                    current.limits = limits;
                    // The server takes a whole configuration, so the new limits travel with the
                    // products and devices last read from Redis.
                    server.reload(current);
                    return std::string("limits reloaded from ") + options.configFile;
                },
                reloaded);
        // Looks every five seconds, with the number of accepted connections as the sign that the
        // heap may have holes.
        HeapTrim trim(io, std::chrono::seconds(5), [&server] { return server.accepted(); });
        trim.start();

        bool stopped = false;
        auto stop = [&] {
            // More than one path leads here: the drain finishing, the drain timing out, and a
            // second signal. Only the first call does anything.
            if (stopped) return;
            stopped = true;
            registry->stop();
            server.stop();
            metrics.stop();
            trim.stop();
            manager.stop();
            // Last, because it makes io.run() return. Handlers that the calls above have queued
            // stay queued until the restart and poll after the loop.
            io.stop();
        };
        asio::steady_timer drainTimer(io);
        std::chrono::steady_clock::time_point drainDeadline;
        // A std::function rather than auto, because the body has to name itself to be called again
        // from the timer.
        std::function<void()> drainStep = [&] {
            const std::size_t clients = server.clientCount();
            // Checked ahead of the deadline, so a relay whose last client leaves just as time runs
            // out is logged as drained, not as timed out.
            if (clients == 0) {
                logLine("drained; stopping");
                return stop();
            }
            // With a drain timeout of zero this already holds on the first step, and clients still
            // there are cut at once.
            if (std::chrono::steady_clock::now() >= drainDeadline) {
                logLine("drain timeout: stopping, " + std::to_string(clients) + " clients cut");
                return stop();
            }
            drainTimer.expires_after(std::chrono::milliseconds(100));
            // Looks again after 100 ms, so a timeout of 10000 ms allows about a hundred steps. A
            // cancelled wait brings an error and ends the chain.
            drainTimer.async_wait([&](const std::error_code& ec) {
                if (!ec) drainStep();
            });
        };
        // Three handlers: reload, the first stop signal, and a repeated one. They capture locals
        // by reference, which works because signals is declared after them and stopped as soon as
        // io.run() returns.
        daemon::DaemonSignals signals(
            io, {[&] {
                     if (fileRegistry) {
                         manager.reloading();
                         return fileRegistry->reload();
                     }
                     // In a fleet only the limits come from a file. With neither reloader, the
                     // service manager is told nothing, since no ready("reloaded") would follow.
                     if (limitsReloader) {
                         manager.reloading();
                         return limitsReloader->reload();
                     }
                     logLine("SIGHUP: nothing to reload (the registry is in Redis, and no --config gives limits)");
                 },
                 [&](int signal) {
                     logLine(std::string(daemon::signalName(signal)) + ": draining " +
                             std::to_string(server.clientCount()) + " clients for up to " +
                             std::to_string(options.flags.drainTimeout.count() / 1000) +
                             " s; a second signal stops at once");
                     manager.stopping("draining");
                     draining = true;
                     server.drain();
                     // Set before drainStep(), which reads it. With no clients connected that call
                     // stops the relay right away, without using the timer.
                     drainDeadline = std::chrono::steady_clock::now() + options.flags.drainTimeout;
                     drainStep();
                 },
                 [&](int signal) {
                     logLine(std::string(daemon::signalName(signal)) + " again: stopping at once, " +
                             std::to_string(server.clientCount()) + " clients cut");
                     stop();
                 }});

        logLine("listening on " + server.address() + ":" + std::to_string(server.port()) + " with " + size + ", " +
                std::to_string(pool.size()) + " I/O threads");
        logLine(capacity);
        nlohmann::json ready = {{"event", "ready"},
                                {"address", server.address()},
                                {"port", server.port()},
                                {"fingerprint", server.fingerprint()}};
        if (!options.flags.metrics.empty()) {
            ready["metricsPort"] = metrics.port();
            // Cuts at the last colon, so "[::1]:9100" keeps its bracketed host "[::1]"; the port
            // shown is the one the metrics server reports.
            logLine("metrics on http://" + options.flags.metrics.substr(0, options.flags.metrics.rfind(':')) + ":" +
                    std::to_string(metrics.port()) + "/metrics");
        }
        // One JSON line on stdout for whatever started the relay. std::endl flushes it, as the
        // thread is about to block in io.run().
        std::cout << ready.dump() << std::endl;
        manager.ready("listening on " + server.address() + ":" + std::to_string(server.port()));
        // Blocks until stop() calls io.stop(). What follows is the orderly end, on this same
        // thread.
        io.run();
        // Signals, drain timer and limits reloader are ended before io is polled again, so that
        // poll doesn't start another drain step: the cancelled wait returns with an error.
        signals.stop();
        drainTimer.cancel();
        limitsReloader.reset();
        // The fleet's threads end first: nothing they post can come after the last poll.
        if (fleet) fleet->stop();
        // Runs what stop() set going, while the server is still there: a write
        // that was queued holds its attachment or splice until it completes.
        io.restart();
        // A single pass that doesn't block: it runs what is ready and leaves pending waits alone.
        io.poll();
        // Called by hand because the pool's destructor would come too late: the server is declared
        // after the pool and so is destroyed first, while the handlers run here may still need it.
        pool.stopAndDrain();
        return 0;
    });
}
