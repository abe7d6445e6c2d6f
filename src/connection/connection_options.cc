#include "connection/connection_options.hpp"

#include <nlohmann/json.hpp>

namespace tandem::addon {

std::string connectionOptions(const ConnectionParameters& parameters) {
    // nlohmann's object keeps its members in name order whatever the order of insertion.
    nlohmann::json options = nlohmann::json::object();
    switch (parameters.type()) {
        case ConnectionType::DirectCandidate:
            options["Remote"] = false;
            options["Local"] = false;
            break;
        case ConnectionType::Local:
            options["Remote"] = false;
            options["Local"] = true;
            break;
        case ConnectionType::Remote:
            options["Local"] = false;
            options["Remote"] = parameters.remoteEnabled();
            break;
        case ConnectionType::Autoroute:
            // Says nothing about the local channel.
            options["Remote"] = parameters.remoteEnabled();
            break;
    }
    return options.dump();
}

}  // namespace tandem::addon
