// The relay's configuration file. Any text gives a configuration or a
// ConfigError, never another exception; an error never repeats a server key.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "relay_protocol/control_message.hpp"
#include "relay_protocol/relay_config.hpp"

using namespace tandem::relay;

namespace {
// The server keys the text names, when it is JSON of the expected shape.
void serverKeys(const std::string& text, std::vector<std::string>& out) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    auto products = doc.find("products");
    if (products == doc.end() || !products->is_array()) return;
    for (const auto& p : *products) {
        if (!p.is_object()) continue;
        auto keys = p.find("serverKeys");
        if (keys == p.end() || !keys->is_array()) continue;
        for (const auto& k : *keys)
            if (k.is_string() && k.get_ref<const std::string&>().size() >= 8) out.push_back(k.get<std::string>());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        RelayConfig config = parseRelayConfig(text);
        for (const auto& [id, product] : config.products) {
            FUZZ_CHECK(id == product.productId);
            FUZZ_CHECK(validId(id));
        }
        for (const auto& [key, device] : config.devices) {
            FUZZ_CHECK(key.first == device.productId && key.second == device.deviceId);
            FUZZ_CHECK(isLowerHex(device.fingerprint, 64));
        }
    } catch (const ConfigError& e) {
        const std::string what = e.what();
        std::vector<std::string> keys;
        serverKeys(text, keys);
        for (const auto& k : keys) FUZZ_CHECK(what.find(k) == std::string::npos);
    }
    return 0;
}
