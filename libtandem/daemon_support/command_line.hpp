// What tandem-device and tandem-relay do alike before and around their work:
// walk the command line, take the flags they share, report a usage mistake,
// and turn an exception into one line and an exit code.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "daemon_support/log.hpp"

namespace tandem::daemon {

// A mistake on the command line; an empty message asks for the usage text alone.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Walks argv: each flag in turn, and the value that follows it.
class Arguments {
public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // Moves to the next flag; false past the last.
    bool next();
    const std::string& flag() const { return flag_; }
    // The argument after the flag, which it then skips; UsageError when there is none.
    std::string value();

private:
    int argc_;
    char** argv_;
    int i_ = 0;
    std::string flag_;
};

// The flags every daemon takes.
struct DaemonFlags {
    LogSettings log;
    // How long SIGTERM or SIGINT lets live tunnels and splices go on.
    std::chrono::milliseconds drainTimeout{10000};
    // --check: read and validate the configuration, say what it holds, exit.
    bool check = false;
    // --metrics ADDR:PORT, Prometheus's text format; off when empty.
    std::string metrics;
    bool metricsPublic = false;  // --metrics-public: any address, not only loopback
};
// Takes the flag args is at when it is one of DaemonFlags'; false otherwise.
bool takeDaemonFlag(Arguments& args, DaemonFlags& flags);
// Their lines of the usage text.
std::string daemonFlagsUsage();

// The package's version, as --version prints it.
const char* version();

// The parts of runDaemon that do not depend on the options' type.
void ignoreSigpipe();
void ignoreHangup();
bool askedForVersion(int argc, char** argv);
int reportUsage(const char* program, const UsageError& e, const std::string& usage);
// A daemon logs it; a command run by hand says "program: what".
int reportFailure(const char* program, const std::exception& e, bool logged);

template <class T, class = void>
struct HasDaemonFlags : std::false_type {};
template <class T>
struct HasDaemonFlags<T, std::void_t<decltype(std::declval<T&>().flags)>> : std::true_type {};

// Ignores SIGPIPE (a peer that went away is an error code, not a signal);
// then parse(argc, argv) and run(options). --version anywhere prints
// "program version" and exits 0. A UsageError prints "program: message" and
// the usage text and exits 2 (only the usage and 0 when the message is
// empty: --help); any other exception is reported as an error and exits 1;
// else run's value is the exit code. Options with `flags` (a DaemonFlags) set the log.
template <class Parse, class Run>
int runDaemon(const char* program, int argc, char** argv, Parse parse, std::string (*usage)(), Run run) {
    ignoreSigpipe();
    if (askedForVersion(argc, argv)) {
        std::printf("%s %s\n", program, version());
        return 0;
    }
    decltype(parse(argc, argv)) options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& e) {
        return reportUsage(program, e, usage());
    }
    constexpr bool daemon = HasDaemonFlags<decltype(options)>::value;
    if constexpr (daemon) {
        // Until its handlers are set, a hangup during a slow start must not end the daemon.
        ignoreHangup();
        configureLog(program, options.flags.log);
    } else {
        configureLog(program, LogSettings{});
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        return reportFailure(program, e, daemon);
    }
}

}  // namespace tandem::daemon
