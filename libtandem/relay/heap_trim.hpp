// After a burst of connections the heap is full of holes: every handshake
// takes tens of KiB for a moment, and what the attachments keep is scattered
// between them, so the freed pages stay in the relay's RSS. Now and then,
// when connections came since the last look (and once more after that), the
// freed pages go back to the system (glibc's malloc_trim; elsewhere nothing
// is done).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace tandem::relay_server {

class HeapTrim {
public:
    // `activity` counts what may have left holes (connections accepted).
    HeapTrim(asio::io_context& io, std::chrono::milliseconds interval, std::function<std::uint64_t()> activity);
    void start();
    void stop();

private:
    void schedule();

    asio::steady_timer timer_;
    std::chrono::milliseconds interval_;
    std::function<std::uint64_t()> activity_;
    std::uint64_t seen_ = 0;
    bool once_ = false;  // a look after the last one that saw connections
};

}  // namespace tandem::relay_server
