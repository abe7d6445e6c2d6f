// The command line of tandem-relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "daemon_support/command_line.hpp"
#include "relay_protocol/host_port.hpp"

namespace tandem::relay_server {

struct Options {
    std::string configFile;  // with redisUrl: limits only, optional
    relay::HostPort listen{"0.0.0.0", 5593};
    std::string keyFile;  // empty: a fresh key for this run only
    std::string redisUrl;   // empty: the registry is the configuration file
    std::string advertise;  // HOST:PORT where devices reach this relay; with redisUrl only
    std::size_t threads = 0;  // I/O threads; 0: one per core
    // How long a relay of a fleet waits at start for Redis to answer before it gives up.
    std::chrono::milliseconds redisStartTimeout{30000};
    daemon::DaemonFlags flags;
};

inline constexpr std::size_t kMaxThreads = 1024;

using daemon::UsageError;

// Throws UsageError; an empty message asks for the usage text alone.
Options parseOptions(int argc, char** argv);
std::string usage();

}  // namespace tandem::relay_server
