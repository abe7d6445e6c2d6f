#include "options.hpp"

#include <openssl/crypto.h>

#include <sstream>

#include "daemon_support/safe_file.hpp"

namespace tandem::device {

std::string usage() {
    return "usage: tandem-device --product-id P --device-id D [options]\n"
           "  --listen ADDR[:PORT]      where to accept connections (default 0.0.0.0:5592)\n"
           "  --key FILE                the device key; created with mode 0600 when missing\n"
           "                            (without it, a fresh key for this run only)\n"
           "  --service NAME=HOST:PORT  a TCP service that clients may tunnel to (repeatable)\n"
           "  --txt KEY=VALUE           a DNS-SD text item, e.g. device_name=Kitchen (repeatable)\n"
           "  --subtype _NAME           a DNS-SD subtype to announce, with its leading underscore (repeatable)\n"
           "  --no-mdns                 do not announce on the network\n"
           "  --no-p2p                  keep relayed clients on the relay: never go direct to them\n"
           "  --max-connections N       at most N client connections at once (default 64)\n"
           "  --stream-memory MIB       what all streams together may make the device buffer\n"
           "                            (default 128, or an eighth of the memory when less)\n"
           "  --relay HOST:PORT         attach to a relay so that remote clients can connect; repeated:\n"
           "                            the relays of one fleet, tried in turn; data connections go\n"
           "                            only to these\n"
           "  --relay-retry-max MS      the longest wait between attachment attempts (default 30000)\n"
           "  --token TOKEN             a server connect token accepted over the relay, at least\n"
           "                            16 bytes (repeatable)\n"
           "  --token-file FILE         read tokens from FILE, one per line (repeatable); a regular\n"
           "                            file only its owner may read; read again on SIGHUP\n" +
           daemon::daemonFlagsUsage();
}

void parseHostPort(const std::string& text, std::string& host, std::uint16_t& port, bool portRequired) {
    std::string h = text, p;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) throw UsageError("bad address: " + text);
        h = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') throw UsageError("bad address: " + text);
            p = text.substr(close + 2);
        }
    } else {
        auto colon = text.rfind(':');
        if (colon != std::string::npos && text.find(':') == colon) {
            h = text.substr(0, colon);
            p = text.substr(colon + 1);
        }
    }
    if (h.empty()) throw UsageError("missing host in: " + text);
    if (p.empty()) {
        if (portRequired) throw UsageError("missing port in: " + text);
        host = h;
        return;
    }
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("bad port in: " + text);
    unsigned long n = std::stoul(p);
    if (n == 0 || n > 65535) throw UsageError("bad port in: " + text);
    host = h;
    port = static_cast<std::uint16_t>(n);
}

namespace {

// Shorter ones are guessable online, and offline from one proof.
constexpr std::size_t kMinTokenLength = 16;

void addToken(const std::string& token, const std::string& where, std::vector<std::string>& tokens) {
    if (token.size() < kMinTokenLength)
        throw UsageError(where + ": a token needs at least " + std::to_string(kMinTokenLength) +
                         " bytes (use a long random string)");
    tokens.push_back(token);
}

void readTokens(const std::string& file, std::vector<std::string>& tokens) {
    std::string text;
    try {
        text = daemon::readFileSafely(file, 1024 * 1024, daemon::Privacy::OwnerOnly);
    } catch (const std::runtime_error& e) {
        throw UsageError(std::string("--token-file ") + e.what());
    }
    std::istringstream in(text);
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!line.empty() && line[0] != '#') addToken(line, file + " line " + std::to_string(n), tokens);
    }
    OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

std::vector<std::string> currentTokens(const Options& options) {
    std::vector<std::string> tokens(options.tokens.begin(), options.tokens.begin() + options.commandLineTokens);
    try {
        for (const auto& file : options.tokenFiles) readTokens(file, tokens);
    } catch (const UsageError& e) {
        throw std::runtime_error(e.what());
    }
    return tokens;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    daemon::Arguments args(argc, argv);
    while (args.next()) {
        const std::string& a = args.flag();
        if (a == "--product-id") o.productId = args.value();
        else if (a == "--device-id") o.deviceId = args.value();
        else if (a == "--key") o.keyFile = args.value();
        else if (a == "--listen") parseHostPort(args.value(), o.listenAddress, o.listenPort, false);
        else if (a == "--txt") {
            std::string kv = args.value();
            if (kv.empty() || kv[0] == '=' || kv.size() > 255) throw UsageError("--txt needs KEY=VALUE of at most 255 bytes");
            o.txt.push_back(kv);
        } else if (a == "--subtype") {
            std::string s = args.value();
            if (s.empty() || s.size() > 63) throw UsageError("--subtype needs a name of 1 to 63 bytes");
            // RFC 6763 7.1: subtype labels begin with an underscore, and
            // browsers such as Avahi's find no other.
            if (s[0] != '_' || s.size() < 2)
                throw UsageError("--subtype needs a name that starts with an underscore, e.g. _kitchen");
            o.subtypes.push_back(s);
        } else if (a == "--no-mdns") o.mdns = false;
        else if (a == "--no-p2p") o.p2p = false;
        else if (a == "--max-connections") {
            std::string n = args.value();
            if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(n) == 0)
                throw UsageError("--max-connections needs a positive number");
            o.maxConnections = std::stoul(n);
        } else if (a == "--stream-memory") {
            std::string n = args.value();
            if (n.empty() || n.size() > 7 || n.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(n) < 4 || std::stoul(n) > 1048576)
                throw UsageError("--stream-memory needs a number of MiB from 4 to 1048576");
            o.streamMemory = std::stoul(n) << 20;
        } else if (a == "--service") {
            std::string kv = args.value();
            auto eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) throw UsageError("--service needs NAME=HOST:PORT");
            ServiceTarget t;
            parseHostPort(kv.substr(eq + 1), t.host, t.port, true);
            o.services[kv.substr(0, eq)] = t;
        } else if (a == "--relay") {
            o.relays.push_back(args.value());
            std::string h;
            std::uint16_t p = 0;
            parseHostPort(o.relays.back(), h, p, true);
        } else if (a == "--relay-retry-max") {
            std::string n = args.value();
            if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(n) < 100)
                throw UsageError("--relay-retry-max needs a number of milliseconds, at least 100");
            o.relayRetryMaxMs = static_cast<unsigned>(std::stoul(n));
        } else if (a == "--token") {
            addToken(args.value(), "--token", o.tokens);
        } else if (a == "--token-file") o.tokenFiles.push_back(args.value());
        else if (daemon::takeDaemonFlag(args, o.flags)) continue;
        else if (a == "--help" || a == "-h") throw UsageError("");
        else throw UsageError("unknown option: " + a);
    }
    if (o.productId.empty() || o.deviceId.empty())
        throw UsageError("--product-id and --device-id are required");
    o.commandLineTokens = o.tokens.size();
    for (const auto& file : o.tokenFiles) readTokens(file, o.tokens);
    return o;
}

}  // namespace tandem::device
