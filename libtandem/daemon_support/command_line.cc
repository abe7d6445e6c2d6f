/*
 * Walks argv one argument at a time and turns the flags shared by the daemons into DaemonFlags
 * fields. next() must have returned true before flag() means anything; takeDaemonFlag then tests
 * that flag and pulls its value through the same Arguments object, so both move one index. Bad
 * input leaves as a UsageError, which reportUsage turns into text on stderr and an exit code.
 */
#include "daemon_support/command_line.hpp"

#include <csignal>
#include <cstring>
#include <iostream>

namespace tandem::daemon {

bool Arguments::next() {
    // i_ starts at 0, the program's name, so it grows before the test: with argc_ 3, the calls
    // reach argv_[1], then argv_[2], then give false.
    if (++i_ >= argc_) return false;
    flag_ = argv_[i_];
    return true;
}

std::string Arguments::value() {
    // Moves i_ but leaves flag_ alone, so the reference takeDaemonFlag holds still names the flag
    // afterwards. A value that itself looks like a flag is taken as it is.
    if (i_ + 1 >= argc_) throw UsageError(flag_ + " needs a value");
    return argv_[++i_];
}

bool takeDaemonFlag(Arguments& args, DaemonFlags& flags) {
    const std::string& a = args.flag();
    if (a == "--log-format") {
        const std::string v = args.value();
        auto format = parseLogFormat(v);
        if (!format) throw UsageError("--log-format needs text or json: " + v);
        flags.log.format = *format;
    } else if (a == "--log-level") {
        const std::string v = args.value();
        auto level = parseLogLevel(v);
        if (!level) throw UsageError("--log-level needs debug, info, warning or error: " + v);
        flags.log.level = *level;
    } else if (a == "--drain-timeout") {
        const std::string v = args.value();
        // Digits only, and at most five of them: stoul would otherwise skip blanks, accept a sign
        // and stop quietly at the "s" of "10s". The largest wait is 99999 seconds, and 0 is
        // allowed.
        if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("--drain-timeout needs a number of seconds: " + v);
        // Widens to the field's milliseconds: "30" is stored as 30000.
        flags.drainTimeout = std::chrono::seconds(std::stoul(v));
    } else if (a == "--check") {
        flags.check = true;
    } else if (a == "--metrics") {
        flags.metrics = args.value();
    } else if (a == "--metrics-public") {
        flags.metricsPublic = true;
    } else {
        // Nothing was consumed, so the caller can still try the same flag against its own.
        return false;
    }
    return true;
}

std::string daemonFlagsUsage() {
    return "  --check                   read and check the configuration, say what it holds, and exit\n"
           "                            (0 when it is good, 1 with the reason)\n"
           "  --drain-timeout SECONDS   on SIGTERM or SIGINT, how long live connections may go on\n"
           "                            (default 10; a second signal stops at once)\n"
           "  --metrics ADDR:PORT       serve numbers for Prometheus at http://ADDR:PORT/metrics\n"
           "                            (a loopback address, unless --metrics-public is given too)\n"
           "  --log-format text|json    text lines (the default) or one JSON object per line\n"
           "  --log-level LEVEL         debug, info (the default), warning or error\n"
           "  --version                 print the version and exit\n";
}

const char* version() {
#ifdef TANDEM_VERSION
    return TANDEM_VERSION;
#else
    return "unknown";
#endif
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
void ignoreHangup() { std::signal(SIGHUP, SIG_IGN); }

bool askedForVersion(int argc, char** argv) {
    // Scans the raw arguments without parsing them, so a mistake elsewhere on the line does not
    // stop the version from being printed.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return true;
    return false;
}

int reportUsage(const char* program, const UsageError& e, const std::string& usage) {
    if (*e.what()) std::cerr << program << ": " << e.what() << "\n";
    std::cerr << usage;
    return *e.what() ? 2 : 0;
}

int reportFailure(const char* program, const std::exception& e, bool logged) {
    if (logged) log(LogLevel::Error, e.what());
    else std::cerr << program << ": " << e.what() << "\n";
    return 1;
}

}  // namespace tandem::daemon
