#include "core/context.hpp"

#include <chrono>
#include <future>
#include <vector>

#include "core/future.hpp"
#include "core/listener.hpp"
#include "core/reaper.hpp"

namespace tandem {

namespace {
constexpr auto kFinalDrainBound = std::chrono::milliseconds(200);
// How long free waits for the callbacks that its stop resolved.
constexpr auto kCallbackDrainBound = std::chrono::seconds(1);
}  // namespace

Context::Context() : work_(asio::make_work_guard(io_)) {}

std::shared_ptr<Context> Context::create() {
    std::shared_ptr<Context> context(new Context());
    // The thread keeps the context alive, so a free from the I/O thread itself
    // can detach instead of joining.
    std::shared_ptr<Context> self = context;
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    Reaper::Finished finished = context->finished_;
    context->thread_ = std::thread([self, finished, &m, &cv, &started]() mutable {
        {
            // Notify under the lock: the creator's cv lives on its stack.
            std::lock_guard<std::mutex> lock(m);
            self->threadId_ = std::this_thread::get_id();
            started = true;
            cv.notify_one();
        }
        self->run();
        self.reset();  // often the last reference: the context ends here
        finished->store(true);
        Reaper::instance().wake();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return started; });
    return context;
}

Context::~Context() {
    if (thread_.joinable()) thread_.detach();
}

void Context::run() {
    for (;;) {
        try {
            io_.run();
            break;
        } catch (...) {
            // A handler must never end the I/O thread; go on with the next one.
        }
    }
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        ioEnded_ = true;
    }
    // What was posted before the end still runs (a handler often holds an
    // object that holds this context: unrun, it would never be freed). No
    // post gets in any more; bounded, against a handler that re-posts itself.
    const auto until = std::chrono::steady_clock::now() + kFinalDrainBound;
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
        try {
            io_.restart();
            if (io_.poll() == 0) break;
        } catch (...) {
        }
    }
}

void Context::stop() {
    if (stopped_.exchange(true)) return;
    std::vector<std::shared_ptr<FutureState>> pending;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<Hook> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [_, weak] : pending_)
            if (auto f = weak.lock()) pending.push_back(std::move(f));
        pending_.clear();
        for (auto& [_, weak] : listeners_)
            if (auto l = weak.lock()) listeners.push_back(std::move(l));
        listeners_.clear();
        for (auto& [_, hook] : hooks_) hooks.push_back(std::move(hook));
        hooks_.clear();
    }
    for (auto& l : listeners) l->stop();
    for (auto& f : pending) f->completeCurrent(TANDEM_CLIENT_EC_STOPPED);
    if (!hooks.empty()) {
        post([hooks = std::move(hooks)] {
            for (auto& hook : hooks) {
                try {
                    hook();
                } catch (...) {
                }
            }
        });
    }
}

void Context::shutdown() {
    stop();
    if (shutDown_.exchange(true)) return;
    work_.reset();
    // The callbacks that the stop resolved run before free returns: the
    // caller may free what they use right after. Two hops: the stop hooks
    // post callbacks of their own. The callbacks of futures still pending
    // are not waited for, as they must not run after the free.
    if (!onIoThread()) {
        // Only the posted handlers hold the promise: when the thread has
        // ended (often just now, as work_ went and nothing else was left),
        // post drops them and the promise breaks, which ends the wait at once.
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        post([this, ran = std::move(ran)] { post([ran] { ran->set_value(); }); });
        done.wait_for(kCallbackDrainBound);
    }
    // No join: the thread finishes what else is queued (graceful closes,
    // bounded) on its own, and the reaper bounds and joins it.
    std::weak_ptr<Context> weak = weak_from_this();
    Reaper::instance().adopt(std::move(thread_), finished_, [weak] {
        if (auto self = weak.lock()) self->io_.stop();
    });
}

std::uint64_t Context::addStopHook(Hook hook) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {
        lock.unlock();
        post(std::move(hook));
        return 0;
    }
    std::uint64_t id = nextHook_++;
    hooks_.emplace(id, std::move(hook));
    return id;
}

void Context::removeStopHook(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.erase(id);
}

void Context::trackPending(const std::shared_ptr<FutureState>& future) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[future.get()] = future;
}

void Context::untrackPending(FutureState* future) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(future);
}

void Context::trackListener(const std::shared_ptr<Listener>& listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_[listener.get()] = listener;
}

void Context::untrackListener(Listener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(listener);
}

}  // namespace tandem
