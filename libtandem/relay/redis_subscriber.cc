/*
 * Runs one thread that holds a Redis subscription and passes each message to the handler. loop()
 * calls listen(), which blocks on a connection of its own until that connection fails, then
 * reports false and pauses before the next try. link_, guarded by mutex_, lets stop() reach into
 * the blocked read from another thread.
 */
#include "redis_subscriber.hpp"

#include <hiredis/hiredis.h>

namespace tandem::relay_server {

RedisSubscriber::RedisSubscriber(RedisAddress address, RedisTiming timing, std::vector<std::string> channels,
                                 Handler handler, std::function<void(bool)> state)
    : address_(std::move(address)), timing_(timing), channels_(std::move(channels)), handler_(std::move(handler)),
      state_(std::move(state)) {}

RedisSubscriber::~RedisSubscriber() { stop(); }

void RedisSubscriber::start() {
    thread_ = std::thread([this] { loop(); });
}

void RedisSubscriber::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (link_) link_->interrupt();
        stopped_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void RedisSubscriber::loop() {
    for (;;) {
        try {
            listen();
        } catch (const RedisError&) {
            // The worker reports Redis's state; this thread only comes back.
        }
        if (state_) state_(false);
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait lets go of mutex_, so stop() can set stopping_ and end the pause early.
        if (stopped_.wait_for(lock, timing_.retry, [this] { return stopping_; })) return;
    }
}

void RedisSubscriber::listen() {
    RedisLink link(address_, std::chrono::milliseconds(0));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        link_ = &link;
    }
    // Declared after link, so destroyed before it: link_ is null again before the connection goes,
    // and stop() cannot interrupt a dead one.
    struct Unregister {
        RedisSubscriber& s;
        ~Unregister() {
            std::lock_guard<std::mutex> lock(s.mutex_);
            s.link_ = nullptr;
        }
    } unregister{*this};

    RedisCommand subscribe{"SUBSCRIBE"};
    subscribe.insert(subscribe.end(), channels_.begin(), channels_.end());
    link.send(subscribe);
    std::size_t confirmed = 0;
    for (;;) {
        RedisReply reply = link.next();
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) continue;
        const std::string kind = replyString(reply->element[0]);
        // Redis confirms each channel separately: with two channels, true is reported at the
        // second confirmation.
        if (kind == "subscribe" && ++confirmed == channels_.size()) {
            if (state_) state_(true);
        } else if (kind == "message") {
            handler_(replyString(reply->element[1]), replyString(reply->element[2]));
        }
    }
}

}  // namespace tandem::relay_server
