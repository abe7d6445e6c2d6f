// A DNS name as a sequence of raw labels. Labels may hold any byte (DNS-SD
// instance names carry dots and UTF-8), so names are never split on dots
// after they have been read off the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tandem::mdns {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // wire form, length bytes and the root included

struct Name {
    std::vector<std::string> labels;

    // From a literal "a.b.c" whose labels hold no dots.
    static Name fromDotted(std::string_view dotted);

    // The presentation form: labels joined by dots, with '.' and '\' escaped.
    std::string text() const;
    // text() folded to lower case: equal keys for names that compare equal.
    std::string key() const;
    // Wire length of the uncompressed form.
    std::size_t wireLength() const;
    // Labels 1..63 bytes, wire length at most 255.
    bool valid() const;

    // This name with `label` in front.
    Name child(std::string label) const;
    // Whether this name is `parent` with exactly one more label in front.
    bool isChildOf(const Name& parent) const;
};

// Names compare case-insensitively in ASCII (RFC 1035 2.3.3, RFC 6762 16).
bool operator==(const Name& a, const Name& b);
inline bool operator!=(const Name& a, const Name& b) { return !(a == b); }
bool labelEquals(std::string_view a, std::string_view b);

}  // namespace tandem::mdns
