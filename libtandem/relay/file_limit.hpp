// What the relay can hold with its file limit (daemon_support raises it).
#pragma once

#include <cstdint>
#include <string>

#include "daemon_support/file_limit.hpp"

namespace tandem::relay_server {

using daemon::FileLimit;
using daemon::raiseFileLimit;

// For the log: what the relay can hold with `limit`, and what it would need
// for its configured limits when that is more.
std::string describeCapacity(const FileLimit& limit, std::uint64_t maxAttachments, std::uint64_t maxClients,
                             std::uint64_t maxHandshakes);

}  // namespace tandem::relay_server
