// The relay's log on standard error. Lines name peers, ids and fingerprints
// (all public); never a server key, a proof, a nonce or a splice id.
#pragma once

#include <string>
#include <string_view>

namespace tandem::relay_server {

void logLine(const std::string& line);
// An id as it can be shown: control characters escaped, cut to 80 bytes.
std::string printable(std::string_view id);
// "product/device", printable.
std::string deviceName(std::string_view productId, std::string_view deviceId);

}  // namespace tandem::relay_server
