// The client contexts that one JavaScript environment's background jobs are
// waiting on. process.exit emits 'exit' and then joins the host's worker
// pool, where such a job may be blocked for as long as the library's bound
// (10 s for a tunnel open to a device that never answers). When the
// environment exits it stops these contexts: their waits return at once with
// the stopped code, and so does every wait of a job that starts after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "client/client_context.hpp"

namespace tandem::addon {

class WaitingJobs : public std::enable_shared_from_this<WaitingJobs> {
public:
    // While it lives, a job waits on the context it was given.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        ~Entry();

    private:
        friend class WaitingJobs;
        Entry(std::shared_ptr<WaitingJobs> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::shared_ptr<WaitingJobs> owner_;
        std::uint64_t id_ = 0;
    };

    // A null context gives an empty entry. After stopAll the context is
    // stopped at once.
    Entry enter(std::shared_ptr<client::ClientContext> context);
    // Stops every context entered and not yet left, and every later one.
    void stopAll();

private:
    void leave(std::uint64_t id);

    std::mutex lock_;
    bool stopped_ = false;
    std::uint64_t nextId_ = 1;
    // Held here, so that a stop never finds a context already freed.
    std::map<std::uint64_t, std::shared_ptr<client::ClientContext>> contexts_;
};

}  // namespace tandem::addon
