// Every connection is a file descriptor, and the usual soft limit (1024) is
// far below what a daemon under load holds: raise it to the hard limit. At
// the limit, an accept fails at once and again at once: a daemon that just
// retries spins on a full core.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tandem::daemon {

struct FileLimit {
    std::uint64_t before = 0;
    std::uint64_t now = 0;  // the soft limit in force
};

// Raises the soft limit on open files as far as the hard limit allows.
FileLimit raiseFileLimit();

// "open files: limit N (raised from M)", for the log.
std::string describeFileLimit(const FileLimit& limit);

// An accept, socket or connect that failed for want of descriptors (the
// process's or the system's) or of kernel memory for sockets: waiting for
// others to end helps, retrying at once does not.
bool outOfDescriptors(const std::error_code& ec);

// A socket error as a log says it; one out of descriptors names the limit
// rather than what the library made of it.
std::string describeSocketFailure(const std::error_code& ec);

}  // namespace tandem::daemon
