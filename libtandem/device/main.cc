// tandem-device: one device that clients connect to.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <iostream>

#include "announcer.hpp"
#include "daemon_support/file_limit.hpp"
#include "daemon_support/key_file.hpp"
#include "endpoint.hpp"
#include "options.hpp"
#include "relay_attachment.hpp"
#include "service_forwarder.hpp"

using namespace tandem::device;

int main(int argc, char** argv) {
    return tandem::daemon::runDaemon("tandem-device", argc, argv, parseOptions, usage, [](Options& options) {
        // Each client connection, each stream to a service and each relay
        // connection is a descriptor, and the usual 1024 is soon reached.
        const auto files = tandem::daemon::raiseFileLimit();
        std::cerr << "tandem-device: " << tandem::daemon::describeFileLimit(files) << std::endl;
        auto key = tandem::crypto::loadOrCreateKey(options.keyFile);
        const std::string fingerprint = tandem::crypto::fingerprint(key.get());

        asio::io_context io;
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
        relay.start();
        Announcer announcer(io, options, endpoint.port());
        if (options.mdns) announcer.start();

        asio::signal_set signals(io, SIGINT, SIGTERM);
        bool stopping = false;
        signals.async_wait([&](const std::error_code& ec, int) {
            if (ec || stopping) return;
            stopping = true;
            std::cerr << "tandem-device: stopping\n";
            auto finish = [&] {
                relay.stop();
                endpoint.shutdown([&] {
                    forwarder->shutdown();
                    io.stop();
                });
            };
            if (options.mdns) announcer.goodbye(finish);
            else finish();
        });

        nlohmann::json ready = {{"event", "ready"},
                                {"productId", options.productId},
                                {"deviceId", options.deviceId},
                                {"address", options.listenAddress},
                                {"port", endpoint.port()},
                                {"fingerprint", fingerprint}};
        std::cout << ready.dump() << std::endl;
        io.run();
        return 0;
    });
}
