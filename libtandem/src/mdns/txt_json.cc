/*
 * Turns TXT items into JSON text or looks up a single value among them. Both paths split an item
 * at its first '=', clean key and value through sanitizeUtf8, and fold only ASCII letters, so they
 * match keys alike.
 */
#include "mdns/txt_json.hpp"

#include <nlohmann/json.hpp>

namespace tandem::mdns {

namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 (RFC 3629: no overlongs,
// no surrogates, nothing past U+10FFFF).
std::size_t validSequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // The range allowed for the second byte, narrowed below for four lead bytes. For E0 it starts
    // at A0, so E0 80 80, an overlong form, gives 0; for ED it ends at 9F, which shuts out the
    // surrogates.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    // The sequence is cut off by the end of the text. This check must precede the reads below.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}
}  // namespace

std::string sanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = validSequence(text, i);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        out += kReplacement;
        // One replacement for the bad byte and the continuation bytes after it.
        ++i;
        // Bytes E2 82 41 become one U+FFFD followed by 'A': 82 is a continuation byte and is
        // skipped, 41 is not.
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return out;
}

std::optional<std::string> txtValue(const std::vector<std::string>& items, std::string_view key) {
    for (const auto& item : items) {
        // Without '=' this is npos, and substr(0, npos) then takes the whole item as the key.
        const std::size_t eq = item.find('=');
        const std::string k = sanitizeUtf8(std::string_view(item).substr(0, eq));
        if (k.size() != key.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i) {
            char c = k[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // Only the item's side is folded, so a `key` with capitals never matches.
            same = c == key[i];
        }
        if (!same) continue;
        // The first match decides: for "a", "A=1" the key a gives nothing, not "1".
        if (eq == std::string::npos) return std::nullopt;
        return sanitizeUtf8(std::string_view(item).substr(eq + 1));
    }
    return std::nullopt;
}

std::string txtItemsToJson(const std::vector<std::string>& items) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& item : items) {
        const std::size_t eq = item.find('=');
        std::string key = sanitizeUtf8(std::string_view(item).substr(0, eq));
        if (key.empty()) continue;  // RFC 6763 6.4: no key, no item
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (object.contains(key)) continue;
        if (eq == std::string::npos) object[key] = true;
        else object[key] = sanitizeUtf8(std::string_view(item).substr(eq + 1));
    }
    // dump throws on invalid UTF-8; it cannot here, as each key and string value was sanitized.
    return object.dump();
}

}  // namespace tandem::mdns
