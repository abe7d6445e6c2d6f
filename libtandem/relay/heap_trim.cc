/*
 * Re-arms a steady timer on the given io_context and, at each expiry, compares the caller's count
 * with the one kept from the look before to decide whether to trim.
 */
#include "heap_trim.hpp"

#include <unistd.h>

#include <cstdio>

#include "log.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tandem::relay_server {
namespace {

// Resident bytes, from /proc/self/statm; 0 when unknown.
std::uint64_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const bool ok = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
    std::fclose(f);
    // The second statm field counts pages, so it is scaled by the page size to give bytes.
    return ok ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

HeapTrim::HeapTrim(asio::io_context& io, std::chrono::milliseconds interval, std::function<std::uint64_t()> activity)
    : timer_(io), interval_(interval), activity_(std::move(activity)) {}

void HeapTrim::start() { schedule(); }

void HeapTrim::stop() { timer_.cancel(); }

void HeapTrim::schedule() {
    timer_.expires_after(interval_);
    timer_.async_wait([this](std::error_code ec) {
        // A wait that stop() cancels comes back with an error; returning here leaves the timer
        // unarmed.
        if (ec) return;
        const std::uint64_t now = activity_();
        // Once more after the last connections came: their handshakes end,
        // and free what they took, after the look that saw them arrive.
        const bool trim = now != seen_ || once_;
        // Must come before seen_ is overwritten. Counts of 0, 5, 5, 5 trim at the second look
        // (changed) and the third (once_), not at the fourth.
        once_ = now != seen_;
        seen_ = now;
        if (trim) {
#ifdef __GLIBC__
            const std::uint64_t before = residentBytes();
            const auto started = std::chrono::steady_clock::now();
            malloc_trim(0);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const std::uint64_t after = residentBytes();
            // Compared before subtracting, because the unsigned difference would wrap if the
            // process had grown meanwhile.
            if (before > after && before - after >= (1u << 20))
                logLine("gave " + std::to_string((before - after) >> 20) + " MiB of freed heap back to the system (" +
                        std::to_string(took.count()) + " ms)");
#endif
        }
        schedule();
    });
}

}  // namespace tandem::relay_server
