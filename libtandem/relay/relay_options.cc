/*
 * Turns the command line into Options in two stages. The loop checks the form of each value as it
 * is read, and the part after it checks how the options fit together, since they may come in any
 * order. A relay on its own needs a configuration file; one with Redis needs an address to
 * advertise, given or derived from the listening one. Every problem is thrown as a UsageError.
 */
#include "relay_options.hpp"

namespace tandem::relay_server {

std::string usage() {
    return "usage: tandem-relay --config FILE [--listen ADDR:PORT] [--key FILE] [--threads N]\n"
           "       tandem-relay --redis URL [--advertise HOST:PORT] [--config FILE] [--listen ADDR:PORT] [--key FILE]\n"
           "                    [--threads N]\n"
           "       tandem-relay registry --help\n"
           "  --config FILE      products, their server keys and the devices that may attach (JSON);\n"
           "                     with --redis it gives only the limits, and its lists stay empty\n"
           "  --listen ADDR:PORT where devices and clients connect (default 0.0.0.0:5593; port 0: any)\n"
           "  --key FILE         the relay's TLS key; created with mode 0600 when missing\n"
           "                     (without it, a fresh key for this run only)\n"
           "  --threads N        I/O threads (default: one per core)\n"
           "  --redis URL        one of a fleet: the registry and the attachments in Redis,\n"
           "                     redis://[USER[:PASSWORD]@]HOST[:PORT][/DB] or unix:///PATH[?db=N]\n"
           "                     (TANDEM_REDIS_USER and TANDEM_REDIS_PASSWORD keep them off the command line)\n"
           "  --advertise HOST:PORT  where devices reach this relay, as their --relay names it\n"
           "                     (default: --listen, when it names one address and a port)\n"
           "  --redis-start-timeout SECONDS  how long to wait at start for Redis to answer (default 30);\n"
           "                     a wrong password or missing permission fails at once\n"
           "  SIGHUP reloads --config (without --redis: the whole registry; with it: the limits)\n" +
           daemon::daemonFlagsUsage();
}

Options parseOptions(int argc, char** argv) {
    Options o;
    daemon::Arguments args(argc, argv);
    while (args.next()) {
        const std::string& a = args.flag();
        if (a == "--config") o.configFile = args.value();
        else if (a == "--key") o.keyFile = args.value();
        else if (a == "--redis") o.redisUrl = args.value();
        else if (a == "--advertise") {
            o.advertise = args.value();
            // Only the form is checked here; whether the option is allowed at all depends on
            // --redis, which may come later.
            if (!relay::parseHostPort(o.advertise))
                throw UsageError("--advertise needs HOST:PORT, e.g. 192.0.2.7:5593: " + o.advertise);
        }
        else if (a == "--listen") {
            const std::string text = args.value();
            // Port zero is accepted for listening, where the system then picks a port, but not for
            // --advertise, which others must be able to connect to.
            auto hp = relay::parseHostPort(text, /*allowPortZero=*/true);
            if (!hp) throw UsageError("--listen needs ADDR:PORT, e.g. 127.0.0.1:5593 or [::1]:5593: " + text);
            o.listen = *hp;
        } else if (a == "--threads") {
            const std::string n = args.value();
            // The order matters: length and digits are tested first, so std::stoul sees at most
            // four digits and can neither throw nor overflow. "12a" and "-1" fail on their
            // characters, "0" on its value.
            if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(n) == 0 || std::stoul(n) > kMaxThreads)
                throw UsageError("--threads needs a number from 1 to " + std::to_string(kMaxThreads) + ": " + n);
            o.threads = std::stoul(n);
        } else if (a == "--redis-start-timeout") {
            const std::string n = args.value();
            // Five digits at most, so the longest wait is 99999 seconds.
            if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) == 0)
                throw UsageError("--redis-start-timeout needs a number of seconds, at least 1: " + n);
            o.redisStartTimeout = std::chrono::seconds(std::stoul(n));
        } else if (daemon::takeDaemonFlag(args, o.flags)) {
        } else if (a == "--help" || a == "-h") throw UsageError("");
        else throw UsageError("unknown option: " + a);
    }
    // Without --redis the checks end here, and advertise stays empty.
    if (o.redisUrl.empty()) {
        if (o.configFile.empty()) throw UsageError("--config is required (or --redis)");
        if (!o.advertise.empty()) throw UsageError("--advertise is for a relay of a fleet (--redis)");
        return o;
    }
    if (o.advertise.empty()) {
        // A wildcard address or port zero tells other machines nothing about where to connect, so
        // neither can stand in for --advertise.
        const bool wildcard = o.listen.host == "0.0.0.0" || o.listen.host == "::";
        if (wildcard || o.listen.port == 0)
            throw UsageError("--redis needs --advertise HOST:PORT when --listen names no single address and port");
        // A host that contains a colon is an IPv6 address and gets brackets; without them the
        // colon before the port would look like part of the address.
        const bool v6 = o.listen.host.find(':') != std::string::npos;
        o.advertise = (v6 ? "[" + o.listen.host + "]" : o.listen.host) + ":" + std::to_string(o.listen.port);
    }
    return o;
}

}  // namespace tandem::relay_server
