// The command line of tandem-relay.
#pragma once

#include <string>

#include "daemon_support/command_line.hpp"
#include "relay_protocol/host_port.hpp"

namespace tandem::relay_server {

struct Options {
    std::string configFile;
    relay::HostPort listen{"0.0.0.0", 5593};
    std::string keyFile;  // empty: a fresh key for this run only
};

using daemon::UsageError;

// Throws UsageError; an empty message asks for the usage text alone.
Options parseOptions(int argc, char** argv);
std::string usage();

}  // namespace tandem::relay_server
