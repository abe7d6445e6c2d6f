// The relay's configuration file. Any text gives a configuration or a
// ConfigError, never another exception; an error never repeats a server key.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "relay_protocol/control_message.hpp"
#include "daemon_support/relay_config.hpp"

using namespace tandem::relay;

namespace {
// The server keys of a configuration of the expected shape, and the same text
// with each key masked by '#'s of its length (empty when it is not JSON).
std::string maskKeys(const std::string& text, std::vector<std::string>& keys) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    auto products = doc.find("products");
    if (products == doc.end() || !products->is_array()) return {};
    for (auto& p : *products) {
        if (!p.is_object()) continue;
        auto list = p.find("serverKeys");
        if (list == p.end() || !list->is_array()) continue;
        for (auto& k : *list) {
            if (!k.is_string()) continue;
            const std::string key = k.get<std::string>();
            if (key.size() >= 8) keys.push_back(key);
            k = std::string(key.size(), '#');
        }
    }
    return doc.dump();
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
        // A key shows in the error only as part of the parser's own words: the
        // same configuration with the keys masked gives an error that has it too.
        const std::string what = e.what();
        std::vector<std::string> keys;
        const std::string masked = maskKeys(text, keys);
        if (keys.empty()) return 0;
        std::string fixed;
        try {
            parseRelayConfig(masked);
        } catch (const ConfigError& m) {
            fixed = m.what();
        }
        for (const auto& k : keys)
            if (what.find(k) != std::string::npos) FUZZ_CHECK(fixed.find(k) != std::string::npos);
    }
    return 0;
}
