// The command line of tandem-relay.
#pragma once

#include <stdexcept>
#include <string>

#include "relay_protocol/host_port.hpp"

namespace tandem::relay_server {

struct Options {
    std::string configFile;
    relay::HostPort listen{"0.0.0.0", 5593};
    std::string keyFile;  // empty: a fresh key for this run only
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError; an empty message asks for the usage text alone.
Options parseOptions(int argc, char** argv);
std::string usage();

}  // namespace tandem::relay_server
