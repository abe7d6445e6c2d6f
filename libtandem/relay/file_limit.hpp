// Every connection to the relay is a file descriptor, and the usual soft
// limit (1024) is far below what a relay holds: raise it to the hard limit.
#pragma once

#include <cstdint>
#include <string>

namespace tandem::relay_server {

struct FileLimit {
    std::uint64_t before = 0;
    std::uint64_t now = 0;  // the soft limit in force
};

// Raises the soft limit on open files as far as the hard limit allows.
FileLimit raiseFileLimit();

// For the log: what the relay can hold with `limit`, and what it would need
// for its configured limits when that is more.
std::string describeCapacity(const FileLimit& limit, std::uint64_t maxAttachments, std::uint64_t maxClients,
                             std::uint64_t maxHandshakes);

}  // namespace tandem::relay_server
