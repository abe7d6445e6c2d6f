// The options document of tandem_client_connection_set_options: pure, so
// that it can be fuzzed on its own.
#include "connection/options.hpp"

#include <nlohmann/json.hpp>

namespace tandem::connection {

TandemClientError parseOptions(const char* json, bool& local, bool& remote) {
    if (!json) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    bool l = true, r = true;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_boolean()) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
        if (it.key() == "Local") l = it.value().get<bool>();
        else if (it.key() == "Remote") r = it.value().get<bool>();
        else return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    }
    local = l;
    remote = r;
    return TANDEM_CLIENT_EC_OK;
}

}  // namespace tandem::connection
