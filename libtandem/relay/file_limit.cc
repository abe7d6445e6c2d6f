#include "file_limit.hpp"

namespace tandem::relay_server {

namespace {
// Standard streams, the listener, the epoll and signal descriptors, key and
// configuration reads.
constexpr std::uint64_t kReserved = 32;
}  // namespace

std::string describeCapacity(const FileLimit& limit, std::uint64_t maxAttachments, std::uint64_t maxClients,
                             std::uint64_t maxHandshakes) {
    const std::uint64_t room = limit.now > kReserved ? limit.now - kReserved : 0;
    std::string text = daemon::describeFileLimit(limit);
    text += ", room for about " + std::to_string(room) + " connections (an attachment takes one, a splice two)";
    // A spliced client holds its own connection and the device's data connection.
    const std::uint64_t wanted = maxAttachments + 2 * maxClients + maxHandshakes;
    if (wanted > room)
        text += "; the configured limits could use " + std::to_string(wanted) +
                ": past the file limit, new connections wait until others end";
    return text;
}

}  // namespace tandem::relay_server
