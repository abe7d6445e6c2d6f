// The command line of tandem-device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_support/command_line.hpp"

namespace tandem::device {

struct ServiceTarget {
    std::string host;
    std::uint16_t port = 0;
};

struct Options {
    std::string productId;
    std::string deviceId;
    std::string keyFile;                 // empty: a fresh key for this run only
    std::string listenAddress = "0.0.0.0";
    std::uint16_t listenPort = 5592;
    std::vector<std::string> txt;        // raw items in the order given: "k=v", "k=" or "k"
    std::vector<std::string> subtypes;
    bool mdns = true;
    // Relayed clients may go direct (TCP hole punching, the relay as rendezvous).
    bool p2p = true;
    std::size_t maxConnections = 64;
    std::size_t streamMemory = 0;        // bytes all streams may hold; 0: the default
    std::map<std::string, ServiceTarget> services;  // name -> where it is served
    std::vector<std::string> relays;     // HOST:PORT each, in order of preference; empty: no relay
    unsigned relayRetryMaxMs = 30000;    // the cap of the backoff between attachment attempts
    std::vector<std::string> tokens;     // server connect tokens accepted over the relay
    std::vector<std::string> tokenFiles; // read again on SIGHUP
    std::size_t commandLineTokens = 0;   // the first of `tokens`, from --token
    daemon::DaemonFlags flags;
};

using daemon::UsageError;

// Throws UsageError with a message for the operator.
Options parseOptions(int argc, char** argv);
std::string usage();

// The tokens of --token and, read again, of every --token-file; throws
// std::runtime_error naming the file and line that is wrong.
std::vector<std::string> currentTokens(const Options& options);

// "ADDR", "ADDR:PORT", "[V6]:PORT"; throws UsageError.
void parseHostPort(const std::string& text, std::string& host, std::uint16_t& port, bool portRequired);

}  // namespace tandem::device
