/*
 * Serves Redis from one thread, which sleeps until a job, a wake-up, a tick or a reconnect is due.
 * Each round takes the whole queue, reconnects if it may, runs the jobs in order and then the tick
 * hooks. Other threads touch only the queue and the flags, under mutex_; link_ belongs to the
 * worker thread and needs no lock. A null link_ means Redis is out of reach, and lost() is what
 * makes it so.
 */
#include "redis_worker.hpp"

#include "log.hpp"

namespace tandem::relay_server {

using Clock = std::chrono::steady_clock;

RedisWorker::RedisWorker(RedisAddress address, RedisTiming timing, bool reports)
    : address_(std::move(address)), timing_(timing), reports_(reports) {}

RedisWorker::~RedisWorker() { stop(); }

void RedisWorker::onConnected(Hook hook) { connected_.push_back(std::move(hook)); }
void RedisWorker::onTick(Hook hook) { tick_.push_back(std::move(hook)); }

void RedisWorker::start() {
    thread_ = std::thread([this] { loop(); });
}

void RedisWorker::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    wakeUp_.notify_one();
}

void RedisWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        wakeUp_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    // The thread empties the queue under the same lock in which it sees stopping_, and post()
    // refuses jobs after that, so jobs are left here only if start() was never called.
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(jobs_);
    }
    for (auto& job : left)
        if (job.failed) job.failed();
}

void RedisWorker::post(Job job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        // Unlocked first, because failed() may call back into this worker and mutex_ is not
        // recursive.
        lock.unlock();
        if (job.failed) job.failed();
        return;
    }
    jobs_.push_back(std::move(job));
    wakeUp_.notify_one();
}

bool RedisWorker::reachable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reachable_;
}

void RedisWorker::lost(const std::string& why) {
    link_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    reachable_ = false;
    if (!reports_) logDebug("Redis " + address_.describe() + " lost by a worker (" + why + ")");
    if (!saidUnreachable_ && reports_)
        logWarning("Redis " + address_.describe() + " unreachable (" + why +
                "): degraded, serving this relay's own attachments with the registry last read");
    saidUnreachable_ = true;
}

void RedisWorker::subscribed(bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribed_ = up;
    sayIfBack();
}

void RedisWorker::sayIfBack() {
    if (!reports_ || !saidUnreachable_ || !reachable_ || !subscribed_) return;
    logLine("Redis " + address_.describe() + " reachable again");
    saidUnreachable_ = false;
}

void RedisWorker::connect() {
    try {
        link_ = std::make_unique<RedisLink>(address_, timing_.commandBound);
        // A hook that throws counts as a failed connection: lost() drops the link, and reachable_
        // is not set until a later attempt gets through every hook.
        for (auto& hook : connected_) hook(*link_);
        std::lock_guard<std::mutex> lock(mutex_);
        reachable_ = true;
        sayIfBack();
    } catch (const std::exception& e) {
        lost(e.what());
    }
}

void RedisWorker::loop() {
    auto nextAttempt = Clock::now();
    auto nextTick = Clock::now();
    for (;;) {
        std::deque<Job> jobs;
        bool tickNow = false;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The retry time matters only without a link; with one, only the tick bounds the
            // sleep.
            auto until = link_ ? nextTick : std::min(nextTick, nextAttempt);
            wakeUp_.wait_until(lock, until, [&] { return stopping_ || woken_ || !jobs_.empty(); });
            stopping = stopping_;
            jobs.swap(jobs_);
            tickNow = woken_ || Clock::now() >= nextTick;
            woken_ = false;
        }
        if (!link_ && !stopping && Clock::now() >= nextAttempt) {
            connect();
            nextAttempt = Clock::now() + timing_.retry;
        }
        for (auto& job : jobs) {
            // A link idle since Redis restarted fails its first command: one
            // more try on a new link, so that a job is not lost to a stale one.
            bool fresh = false;
            // With no link at the first attempt the job fails at once. If the link breaks during
            // it, lost() clears link_, the second attempt connects anew and calls run again, so
            // run can execute twice.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (!link_ && attempt == 1 && !fresh) {
                    connect();
                    nextAttempt = Clock::now() + timing_.retry;
                    fresh = true;
                }
                if (!link_) break;
                try {
                    job.run(*link_);
                    // Clearing failed marks success; whatever is still set after the attempts is
                    // called.
                    job.failed = nullptr;
                    break;
                } catch (const RedisError& e) {
                    lost(e.what());
                    if (e.refused) break;
                } catch (const std::exception& e) {
                    logLine(std::string("a Redis job failed: ") + e.what());
                    break;
                }
            }
            if (job.failed) job.failed();
        }
        // What was queued before stop() has run (or failed): a stopping owner's last words.
        if (stopping) return;
        if (tickNow) {
            // Counted from now, not from the missed time, so a slow round is not followed by a
            // burst of ticks.
            nextTick = Clock::now() + timing_.tick;
            if (link_) {
                try {
                    for (auto& hook : tick_) hook(*link_);
                } catch (const RedisError& e) {
                    lost(e.what());
                } catch (const std::exception& e) {
                    logLine(std::string("a Redis check failed: ") + e.what());
                }
            }
        }
    }
}

}  // namespace tandem::relay_server
