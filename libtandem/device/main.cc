// tandem-device: one device that clients connect to.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <set>

#include "announcer.hpp"
#include "daemon_support/file_limit.hpp"
#include "daemon_support/key_file.hpp"
#include "daemon_support/log.hpp"
#include "daemon_support/metrics_server.hpp"
#include "daemon_support/service_manager.hpp"
#include "daemon_support/signals.hpp"
#include "endpoint.hpp"
#include "options.hpp"
#include "relay_attachment.hpp"
#include "service_forwarder.hpp"

using namespace tandem::device;
using tandem::daemon::LogLevel;


namespace {

// What a reload changed, in counts: the tokens themselves are secrets.
std::string tokenChange(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    const std::set<std::string> old(before.begin(), before.end()), now(after.begin(), after.end());
    std::size_t added = 0, removed = 0;
    for (const auto& t : now) added += old.count(t) == 0;
    for (const auto& t : old) removed += now.count(t) == 0;
    if (added == 0 && removed == 0) return "unchanged, " + std::to_string(now.size()) + " tokens";
    return std::to_string(now.size()) + " tokens now (" + std::to_string(added) + " added, " +
           std::to_string(removed) + " removed)";
}

// --check: what the options hold, and whether the key loads; nothing is created or bound.
int check(const Options& options) {
    std::string key = "a fresh key for each run (no --key)";
    if (!options.keyFile.empty()) {
        auto loaded = tandem::crypto::loadKeyIfPresent(options.keyFile);
        key = loaded ? "key " + options.keyFile + ", fingerprint " + tandem::crypto::fingerprint(loaded.get())
                     : "key " + options.keyFile + " missing: made on the first run";
    }
    std::cout << "tandem-device " << options.productId << "/" << options.deviceId << ": " << key << "\n"
              << "listen " << options.listenAddress << ":" << options.listenPort << ", "
              << (options.mdns ? "announced by DNS-SD" : "not announced") << "\n"
              << options.services.size() << " services:";
    for (const auto& [name, target] : options.services) std::cout << " " << name << "=" << target.host << ":" << target.port;
    std::cout << "\n" << options.relays.size() << " relays";
    for (const auto& r : options.relays) std::cout << " " << r;
    std::cout << "; " << options.tokens.size() << " tokens (" << options.tokenFiles.size() << " token files)\n"
              << "configuration OK" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tandem::daemon::runDaemon("tandem-device", argc, argv, parseOptions, usage, [](Options& options) {
        if (options.flags.check) return check(options);
        // Each client connection, each stream to a service and each relay
        // connection is a descriptor, and the usual 1024 is soon reached.
        const auto files = tandem::daemon::raiseFileLimit();
        tandem::daemon::log(LogLevel::Info, tandem::daemon::describeFileLimit(files));
        auto key = tandem::crypto::loadOrCreateKey(options.keyFile);
        const std::string fingerprint = tandem::crypto::fingerprint(key.get());

        asio::io_context io;
        tandem::daemon::ServiceManager manager(io);
        Endpoint endpoint(io, options, key.get());
        auto forwarder = ServiceForwarder::create(io, options.services);
        endpoint.setStreamAcceptor([forwarder](std::uint64_t connection, const std::string& service,
                                               std::shared_ptr<tandem::session::Stream> stream) {
            forwarder->forward(connection, service, std::move(stream));
        });
        endpoint.start();
        RelayAttachment relay(io, options, key.get(),
                              [&endpoint](std::unique_ptr<tandem::ByteStream> stream, RelayedClient client) {
                                  endpoint.acceptRelayed(std::move(stream), client.relay, client.address,
                                                         std::move(client.settled));
                              });
        relay.declineWhen([&endpoint](const std::string& relay, const std::string& client) {
            return endpoint.declinesRelayed(relay, client);
        });
        relay.start();
        Announcer announcer(io, options, endpoint.port());
        if (options.mdns) announcer.start();

        bool draining = false;
        tandem::daemon::MetricsServer metrics(io, [&] {
            tandem::daemon::MetricsText m;
            m.gauge("tandem_device_connections", "Client connections past their hello.", endpoint.connectionCount());
            m.gauge("tandem_device_streams", "Streams open over every connection.", endpoint.streamCount());
            m.gauge("tandem_device_relay_attached", "1 while attached to a relay, else 0.", relay.attached());
            m.gauge("tandem_device_tokens", "Server connect tokens accepted over the relay.", options.tokens.size());
            m.gauge("tandem_device_draining", "1 once SIGTERM or SIGINT asked for a drain.", draining);
            m.gauge("process_open_fds", "Open file descriptors.", tandem::daemon::openFileDescriptors());
            return m.text();
        });
        if (!options.flags.metrics.empty()) metrics.start(options.flags.metrics, options.flags.metricsPublic);
        bool stopped = false;
        auto finish = [&] {
            if (stopped) return;
            stopped = true;
            metrics.stop();
            forwarder->shutdown();
            manager.stop();
            io.stop();
        };
        tandem::daemon::DaemonSignals signals(
            io, {[&] {
                     if (options.tokenFiles.empty())
                         return tandem::daemon::log(LogLevel::Info, "SIGHUP: nothing to reload (no --token-file)");
                     manager.reloading();
                     try {
                         std::vector<std::string> next = currentTokens(options);
                         tandem::daemon::log(LogLevel::Info, "SIGHUP: tokens reloaded: " + tokenChange(options.tokens, next));
                         if (next.empty())
                             tandem::daemon::log(LogLevel::Warning, "no tokens left: every client through the relay is refused");
                         endpoint.setTokens(next);
                         options.tokens = std::move(next);
                     } catch (const std::exception& e) {
                         tandem::daemon::log(LogLevel::Error,
                                     std::string("SIGHUP: tokens not reloaded, the previous ones stay: ") + e.what());
                     }
                     manager.ready("serving " + options.productId + "/" + options.deviceId);
                 },
                 [&](int signal) {
                     const std::string streams = std::to_string(endpoint.streamCount());
                     tandem::daemon::log(LogLevel::Info,
                                 std::string(tandem::daemon::signalName(signal)) + ": draining " +
                                     std::to_string(endpoint.connectionCount()) + " connections with " + streams +
                                     " streams for up to " + std::to_string(options.flags.drainTimeout.count() / 1000) +
                                     " s; a second signal stops at once");
                     manager.stopping("draining");
                     draining = true;
                     relay.stop();
                     auto drain = [&] {
                         endpoint.drain(options.flags.drainTimeout, [&] {
                             tandem::daemon::log(LogLevel::Info, "drained; stopping");
                             finish();
                         });
                     };
                     if (options.mdns) announcer.goodbye(drain);
                     else drain();
                 },
                 [&](int signal) {
                     tandem::daemon::log(LogLevel::Info, std::string(tandem::daemon::signalName(signal)) + " again: stopping at once, " +
                                                     std::to_string(endpoint.streamCount()) + " streams cut");
                     finish();
                 }});

        nlohmann::json ready = {{"event", "ready"},
                                {"productId", options.productId},
                                {"deviceId", options.deviceId},
                                {"address", options.listenAddress},
                                {"port", endpoint.port()},
                                {"fingerprint", fingerprint}};
        if (!options.flags.metrics.empty()) ready["metricsPort"] = metrics.port();
        std::cout << ready.dump() << std::endl;
        manager.ready("serving " + options.productId + "/" + options.deviceId);
        io.run();
        signals.stop();
        return 0;
    });
}
