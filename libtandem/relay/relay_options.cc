#include "relay_options.hpp"

namespace tandem::relay_server {

std::string usage() {
    return "usage: tandem-relay --config FILE [--listen ADDR:PORT] [--key FILE] [--threads N]\n"
           "  --config FILE      products, their server keys and the devices that may attach (JSON)\n"
           "  --listen ADDR:PORT where devices and clients connect (default 0.0.0.0:5593; port 0: any)\n"
           "  --key FILE         the relay's TLS key; created with mode 0600 when missing\n"
           "                     (without it, a fresh key for this run only)\n"
           "  --threads N        I/O threads (default: one per core)\n";
}

Options parseOptions(int argc, char** argv) {
    Options o;
    daemon::Arguments args(argc, argv);
    while (args.next()) {
        const std::string& a = args.flag();
        if (a == "--config") o.configFile = args.value();
        else if (a == "--key") o.keyFile = args.value();
        else if (a == "--listen") {
            const std::string text = args.value();
            auto hp = relay::parseHostPort(text, /*allowPortZero=*/true);
            if (!hp) throw UsageError("--listen needs ADDR:PORT, e.g. 127.0.0.1:5593 or [::1]:5593: " + text);
            o.listen = *hp;
        } else if (a == "--threads") {
            const std::string n = args.value();
            if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(n) == 0 || std::stoul(n) > kMaxThreads)
                throw UsageError("--threads needs a number from 1 to " + std::to_string(kMaxThreads) + ": " + n);
            o.threads = std::stoul(n);
        } else if (a == "--help" || a == "-h") throw UsageError("");
        else throw UsageError("unknown option: " + a);
    }
    if (o.configFile.empty()) throw UsageError("--config is required");
    return o;
}

}  // namespace tandem::relay_server
