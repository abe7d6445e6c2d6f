// Runs an io_context on the test's own thread until a condition holds.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>

namespace tandem::test {

// False when `done` still does not hold after `bound`.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tandem::test
