// The relay's log (daemon_support/log.hpp). Lines name peers, ids and
// fingerprints (all public); never a server key, a proof, a nonce or a splice id.
#pragma once

#include <string>
#include <string_view>

namespace tandem::relay_server {

// An outcome an operator follows: an attachment, a refusal, a splice's end.
void logLine(const std::string& line);
// The steps in between.
void logDebug(const std::string& line);
// Something is wrong that the relay works around.
void logWarning(const std::string& line);
// An id as it can be shown: control characters escaped, cut to 80 bytes.
std::string printable(std::string_view id);
// "product/device", printable.
std::string deviceName(std::string_view productId, std::string_view deviceId);

}  // namespace tandem::relay_server
