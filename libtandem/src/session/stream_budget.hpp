// The memory a device lets its streams hold. What a stream can make us
// buffer is the credit we granted its peer (bytes it may send before we read
// them out), so that credit is what is reserved, against a budget for all
// sessions and a share of it for each one. A stream starts with a small
// window and earns a larger one only as its data drains (memory paid for by
// data, not by opens); with no room for even the small one it is refused.
// Reservations end with their streams. I/O thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace tandem::session {

class StreamBudget : public std::enable_shared_from_this<StreamBudget> {
public:
    struct Limits {
        std::size_t total = 128u << 20;
        // Of the total, what one session may hold.
        std::size_t perSession = 4u << 20;
        // The window a stream starts with.
        std::size_t initial = 64u << 10;
    };
    // Gives its bytes back when destroyed.
    class Reservation {
    public:
        Reservation(std::weak_ptr<StreamBudget> budget, std::uint64_t session, std::size_t bytes)
            : budget_(std::move(budget)), session_(session), bytes_(bytes) {}
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        std::size_t bytes() const { return bytes_; }
        // Adds `extra` bytes when the budget and the session's share have room for all of them.
        bool grow(std::size_t extra);

    private:
        std::weak_ptr<StreamBudget> budget_;
        std::uint64_t session_;
        std::size_t bytes_;
    };

    static std::shared_ptr<StreamBudget> create(Limits limits) {
        return std::shared_ptr<StreamBudget>(new StreamBudget(limits));
    }
    // The initial window (or `wanted`, when smaller) for a stream of `session`; null when it does not fit.
    std::unique_ptr<Reservation> reserve(std::uint64_t session, std::size_t wanted);
    std::size_t used() const { return used_; }
    std::size_t usedBy(std::uint64_t session) const;
    const Limits& limits() const { return limits_; }

private:
    explicit StreamBudget(Limits limits) : limits_(limits) {}
    bool take(std::uint64_t session, std::size_t bytes);
    void release(std::uint64_t session, std::size_t bytes);

    Limits limits_;
    std::size_t used_ = 0;
    std::map<std::uint64_t, std::size_t> perSession_;
};

}  // namespace tandem::session
