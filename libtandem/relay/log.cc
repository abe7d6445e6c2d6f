/*
 * Passes lines on to the daemon's log at a fixed level and makes ids fit to print in them.
 */
#include "log.hpp"

#include <cstdio>

#include "daemon_support/log.hpp"

namespace tandem::relay_server {

using daemon::LogLevel;

void logLine(const std::string& line) { daemon::log(LogLevel::Info, line); }
void logDebug(const std::string& line) { daemon::log(LogLevel::Debug, line); }
void logWarning(const std::string& line) { daemon::log(LogLevel::Warning, line); }

std::string printable(std::string_view id) {
    std::string out;
    for (char c : id.substr(0, 80)) {
        unsigned char u = static_cast<unsigned char>(c);
        // Tested as unsigned: where char is signed, UTF-8 bytes would be negative and pass for
        // control characters. A newline becomes the four characters \x0a.
        if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    // The cut counts input bytes, so escapes can make the result longer than 80.
    if (id.size() > 80) out += "...";
    return out;
}

std::string deviceName(std::string_view productId, std::string_view deviceId) {
    return printable(productId) + "/" + printable(deviceId);
}

}  // namespace tandem::relay_server
