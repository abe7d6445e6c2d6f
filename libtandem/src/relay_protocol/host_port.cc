/*
 * Splits the text at the port's colon, then checks both halves, giving up at the first broken
 * rule.
 */
#include "relay_protocol/host_port.hpp"

namespace tandem::relay {

std::optional<HostPort> parseHostPort(std::string_view text, bool allowPortZero) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The size test guards the index after it. For "[::1]:443", close is 4, the host is the 3
        // characters from index 1, and the port starts at index 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // A bare IPv6 address has more than one colon and needs brackets.
        if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Five digits keep n at 99999 or less, so it cannot overflow before the range check.
    if (host.empty() || host.size() > 253 || port.empty() || port.size() > 5) return std::nullopt;
    // Without the cast, bytes above 127 could be negative and be refused as control characters.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']') return std::nullopt;
    unsigned long n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > 65535 || (n == 0 && !allowPortZero)) return std::nullopt;
    return HostPort{std::string(host), static_cast<std::uint16_t>(n)};
}

}  // namespace tandem::relay
