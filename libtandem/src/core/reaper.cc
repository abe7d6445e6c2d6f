#include "core/reaper.hpp"

#include <openssl/ssl.h>

#include <cstdlib>
#include <vector>

namespace tandem {

Reaper& Reaper::instance() {
    // Never destroyed: I/O threads may still reach it while statics go away.
    static Reaper* reaper = [] {
        // OpenSSL's own exit handler is registered first, so it runs after ours.
        OPENSSL_init_ssl(0, nullptr);
        auto* r = new Reaper;
        std::atexit(&Reaper::atExit);
        return r;
    }();
    return *reaper;
}

void Reaper::adopt(std::thread thread, Finished finished, std::function<void()> forceStop) {
    std::thread done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry e;
        e.thread = std::move(thread);
        e.finished = std::move(finished);
        e.forceStop = std::move(forceStop);
        e.deadline = std::chrono::steady_clock::now() + kDrainBound;
        if (exiting_) {
            e.forced = true;
            if (e.forceStop) e.forceStop();
        }
        entries_.push_back(std::move(e));
        if (!running_ && !exiting_) {
            // The last reaper thread found nothing to do and is ending.
            if (thread_.joinable()) done = std::move(thread_);
            running_ = true;
            thread_ = std::thread([this] { loop(); });
        }
    }
    if (done.joinable()) done.join();
    cv_.notify_all();
}

void Reaper::wake() { cv_.notify_all(); }

void Reaper::settle() {
    std::thread reaper;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !running_; });
        reaper = std::move(thread_);
    }
    if (reaper.joinable()) reaper.join();
}

std::size_t Reaper::lingering() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void Reaper::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!entries_.empty() && !exiting_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + kDrainBound;
        std::vector<std::thread> joinable;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->finished->load()) {
                joinable.push_back(std::move(it->thread));
                it = entries_.erase(it);
                continue;
            }
            if (!it->forced && now >= it->deadline) {
                it->forced = true;
                if (it->forceStop) it->forceStop();
            }
            if (!it->forced && it->deadline < next) next = it->deadline;
            ++it;
        }
        if (!joinable.empty()) {
            // Not under the lock: a thread that is ending calls wake().
            lock.unlock();
            for (auto& t : joinable) t.join();
            lock.lock();
            continue;
        }
        // A stopped thread that has not finished yet is looked at again soon.
        cv_.wait_until(lock, std::min(next, now + std::chrono::milliseconds(100)));
    }
    running_ = false;
    cv_.notify_all();
}

void Reaper::atExit() {
    Reaper& r = instance();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(r.mutex_);
        r.exiting_ = true;
        for (auto& e : r.entries_) {
            if (!e.forced && e.forceStop) e.forceStop();
            e.forced = true;
            // exit() from an I/O thread's callback cannot join that thread.
            if (e.thread.get_id() != std::this_thread::get_id()) threads.push_back(std::move(e.thread));
            else e.thread.detach();
        }
        r.entries_.clear();
        if (r.thread_.joinable()) threads.push_back(std::move(r.thread_));
    }
    r.cv_.notify_all();
    for (auto& t : threads) t.join();
}

}  // namespace tandem
