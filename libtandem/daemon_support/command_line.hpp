// What tandem-device and tandem-relay do alike before and around their work:
// walk the command line, report a usage mistake, and turn an exception into
// one line and an exit code.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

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

// The parts of runDaemon that do not depend on the options' type.
void ignoreSigpipe();
int reportUsage(const char* program, const UsageError& e, const std::string& usage);
int reportFailure(const char* program, const std::exception& e);

// Ignores SIGPIPE (a peer that went away is an error code, not a signal);
// then parse(argc, argv) and run(options). A UsageError prints
// "program: message" and the usage text and exits 2 (only the usage and 0
// when the message is empty: --help); any other exception prints
// "program: what" and exits 1; else run's value is the exit code.
template <class Parse, class Run>
int runDaemon(const char* program, int argc, char** argv, Parse parse, std::string (*usage)(), Run run) {
    ignoreSigpipe();
    decltype(parse(argc, argv)) options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& e) {
        return reportUsage(program, e, usage());
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        return reportFailure(program, e);
    }
}

}  // namespace tandem::daemon
