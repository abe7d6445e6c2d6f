/*
 * Builds, prints, measures and compares DNS names held as lists of labels. Comparison and key()
 * share one ASCII-only case fold, so the bytes of UTF-8 text pass through unchanged and names that
 * compare equal get the same key.
 */
#include "mdns/dns_name.hpp"

namespace tandem::mdns {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool labelEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

Name Name::fromDotted(std::string_view dotted) {
    Name n;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        // Empty labels are dropped, so "a..b." gives just "a" and "b".
        if (dot > start) n.labels.emplace_back(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    return n;
}

std::string Name::text() const {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) out += '.';
        for (char c : labels[i]) {
            // Without the escape, the single label "a.b" and the two labels "a", "b" would give
            // the same text and so the same key().
            if (c == '.' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out;
}

std::string Name::key() const {
    std::string k = text();
    for (char& c : k) c = lower(c);
    return k;
}

std::size_t Name::wireLength() const {
    // Starts at 1 for the root's zero byte; "_tcp.local" comes to 1 + 5 + 6 = 12.
    std::size_t n = 1;
    for (const auto& l : labels) n += l.size() + 1;
    return n;
}

bool Name::valid() const {
    for (const auto& l : labels)
        if (l.empty() || l.size() > kMaxLabel) return false;
    return wireLength() <= kMaxName;
}

Name Name::child(std::string label) const {
    Name n;
    n.labels.reserve(labels.size() + 1);
    n.labels.push_back(std::move(label));
    n.labels.insert(n.labels.end(), labels.begin(), labels.end());
    return n;
}

bool Name::isChildOf(const Name& parent) const {
    if (labels.size() != parent.labels.size() + 1) return false;
    // Skips this name's first label: labels[1] is held against the parent's labels[0].
    for (std::size_t i = 0; i < parent.labels.size(); ++i)
        if (!labelEquals(labels[i + 1], parent.labels[i])) return false;
    return true;
}

bool operator==(const Name& a, const Name& b) {
    if (a.labels.size() != b.labels.size()) return false;
    for (std::size_t i = 0; i < a.labels.size(); ++i)
        if (!labelEquals(a.labels[i], b.labels[i])) return false;
    return true;
}

}  // namespace tandem::mdns
