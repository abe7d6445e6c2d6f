/*
 * Turns the text of the relay's configuration into checked structures, or throws at the first
 * fault found. Products are read before devices, because each device must name a product already
 * accepted. Limits come last and replace the defaults one by one. Small helpers do the checks on
 * single members and build the error text from the member's path.
 */
#include "daemon_support/relay_config.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

#include "relay_protocol/control_message.hpp"

namespace tandem::relay {
namespace {

using nlohmann::json;

constexpr std::size_t kMinServerKeyLength = 16;  // shorter ones are guessable
constexpr std::size_t kMaxServerKeyLength = 1024;
constexpr std::size_t kMaxLimit = 1000000;

// `where` is a path such as products[0].serverKeys[1]. Because this never returns, code after a
// failed check can rely on what was checked.
[[noreturn]] void error(const std::string& where, const std::string& what) {
    throw ConfigError(where + ": " + what);
}

// A misspelled name is refused instead of leaving a default silently in force. The name is cut to
// 64 bytes so that a huge one cannot swell the message.
void onlyMembers(const json& object, const std::string& where, std::initializer_list<const char*> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* name : allowed) known = known || it.key() == name;
        if (!known) error(where, "unknown member \"" + it.key().substr(0, 64) + "\"");
    }
}

// The reference points into `object`, so it is valid only as long as the parsed document lives.
const json& member(const json& object, const std::string& where, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) error(where, std::string("missing \"") + name + "\"");
    return *it;
}

std::string id(const json& object, const std::string& where, const char* name) {
    const json& v = member(object, where, name);
    // The type is tested first because get_ref throws the library's own exception on a value that
    // is not a string.
    if (!v.is_string() || !validId(v.get_ref<const std::string&>()))
        error(where + "." + name, "must be a string of 1 to 255 bytes of UTF-8");
    return v.get<std::string>();
}

std::string fingerprint(const json& object, const std::string& where) {
    const json& v = member(object, where, "fingerprint");
    // A value that is not a string becomes empty text and so fails the digit check below, with the
    // same message.
    std::string text = v.is_string() ? v.get<std::string>() : std::string();
    // Upper-case digits are accepted and stored in lower case, so one fingerprint has one
    // spelling. The cast is needed because tolower is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!isLowerHex(text, 64))
        error(where + ".fingerprint", "must be the device's fingerprint: 64 hexadecimal digits");
    return text;
}

// An absent member leaves `out` at its default. Negative numbers, fractions, strings and forms
// such as 1e3 are not unsigned integers to the parser and are refused. The final cast loses
// nothing as long as `max` fits T: the largest used here, 86400000, fits 32 bits.
template <class T>
void limit(const json& limits, const char* name, T& out, std::uint64_t min, std::uint64_t max) {
    auto it = limits.find(name);
    if (it == limits.end()) return;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < min || it->get<std::uint64_t>() > max)
        error(std::string("limits.") + name,
              "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    out = static_cast<T>(it->get<std::uint64_t>());
}

}  // namespace

RelayConfig parseRelayConfig(std::string_view text) {
    // With exceptions off, a syntax error yields a discarded value, which the next line turns into
    // a ConfigError.
    json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) throw ConfigError("not valid JSON");
    if (!doc.is_object()) throw ConfigError("the configuration must be a JSON object");
    onlyMembers(doc, "configuration", {"products", "devices", "limits"});

    RelayConfig config;
    // The member must be present, but an empty array is accepted, and likewise for devices.
    const json& products = member(doc, "configuration", "products");
    if (!products.is_array()) error("products", "must be an array");
    for (std::size_t i = 0; i < products.size(); ++i) {
        const std::string where = "products[" + std::to_string(i) + "]";
        const json& p = products[i];
        if (!p.is_object()) error(where, "must be an object");
        onlyMembers(p, where, {"productId", "serverKeys"});
        ProductEntry entry;
        entry.productId = id(p, where, "productId");
        const json& keys = member(p, where, "serverKeys");
        // A product with no key is refused rather than read as one that needs none.
        if (!keys.is_array() || keys.empty()) error(where + ".serverKeys", "must be a non-empty array");
        // Made anew for each product, so a repeat is an error within one product only; two
        // products may list the same key.
        std::set<std::string> seen;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string kw = where + ".serverKeys[" + std::to_string(k) + "]";
            // The size is in bytes, and both ends are allowed: 16 and 1024 pass, 15 and 1025 do
            // not. The message gives the key's position, never its text.
            if (!keys[k].is_string() || keys[k].get_ref<const std::string&>().size() < kMinServerKeyLength ||
                keys[k].get_ref<const std::string&>().size() > kMaxServerKeyLength)
                error(kw, "must be a string of 16 to 1024 bytes (a long random one)");
            if (!seen.insert(keys[k].get<std::string>()).second) error(kw, "repeats an earlier key");
            entry.serverKeys.push_back(keys[k].get<std::string>());
        }
        // Emplacing an existing key in a map changes nothing and reports no error, so without this
        // test a second entry would vanish silently.
        if (config.products.count(entry.productId))
            error(where, "product \"" + entry.productId + "\" is listed twice");
        config.products.emplace(entry.productId, std::move(entry));
    }

    const json& devices = member(doc, "configuration", "devices");
    if (!devices.is_array()) error("devices", "must be an array");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        const json& d = devices[i];
        if (!d.is_object()) error(where, "must be an object");
        onlyMembers(d, where, {"productId", "deviceId", "fingerprint"});
        DeviceEntry entry;
        entry.productId = id(d, where, "productId");
        entry.deviceId = id(d, where, "deviceId");
        entry.fingerprint = fingerprint(d, where);
        // The product id must match exactly, case included.
        if (!config.products.count(entry.productId))
            error(where + ".productId", "product \"" + entry.productId + "\" is not in \"products\"");
        // The pair is the key, so the same device id may occur under two products. It holds
        // copies, which leaves the entry free to be moved below.
        DeviceKey key{entry.productId, entry.deviceId};
        if (config.devices.count(key))
            error(where, "device \"" + entry.productId + "/" + entry.deviceId + "\" is listed twice");
        config.devices.emplace(std::move(key), std::move(entry));
    }

    // Without this member all limits keep the defaults of RelayLimits.
    auto limitsIt = doc.find("limits");
    if (limitsIt != doc.end()) {
        const json& l = *limitsIt;
        if (!l.is_object()) error("limits", "must be an object");
        // A new limit needs its name here and a call below: without the first it is refused as
        // unknown, without the second it is accepted but has no effect.
        onlyMembers(l, "limits",
                    {"maxAttachments", "maxClients", "maxPendingSplices", "maxPendingSplicesPerDevice",
                     "maxPendingSplicesPerSource", "maxHandshakes", "maxHandshakesPerSource",
                     "firstBytesTimeoutMs", "handshakeTimeoutMs", "spliceTimeoutMs", "pingIntervalMs", "idleTimeoutMs"});
        RelayLimits& out = config.limits;
        // Counts start at 1, so no limit can be set to 0, neither to switch a feature off nor to
        // mean unlimited.
        limit(l, "maxAttachments", out.maxAttachments, 1, kMaxLimit);
        limit(l, "maxClients", out.maxClients, 1, kMaxLimit);
        limit(l, "maxPendingSplices", out.maxPendingSplices, 1, kMaxLimit);
        limit(l, "maxPendingSplicesPerDevice", out.maxPendingSplicesPerDevice, 1, kMaxLimit);
        limit(l, "maxPendingSplicesPerSource", out.maxPendingSplicesPerSource, 1, kMaxLimit);
        limit(l, "maxHandshakes", out.maxHandshakes, 1, kMaxLimit);
        limit(l, "maxHandshakesPerSource", out.maxHandshakesPerSource, 1, kMaxLimit);
        // The first three timeouts run from 100 ms to 10 minutes, the ping interval to one minute,
        // and the idle timeout from one second to a day.
        limit(l, "firstBytesTimeoutMs", out.firstBytesTimeoutMs, 100, 600000);
        limit(l, "handshakeTimeoutMs", out.handshakeTimeoutMs, 100, 600000);
        limit(l, "spliceTimeoutMs", out.spliceTimeoutMs, 100, 600000);
        limit(l, "pingIntervalMs", out.pingIntervalMs, 100, 60000);
        limit(l, "idleTimeoutMs", out.idleTimeoutMs, 1000, 86400000);
    }
    return config;
}

}  // namespace tandem::relay
