// A subscription to some Redis channels on a thread of its own (a subscribed
// connection can do nothing else). Messages go to the handler on that thread;
// the handler only hands them on. `state` hears true after every
// (re)subscribe (whatever was published meanwhile is lost) and false when the
// subscription is lost.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <condition_variable>
#include <vector>

#include "redis_worker.hpp"

namespace tandem::relay_server {

class RedisSubscriber {
public:
    using Handler = std::function<void(const std::string& channel, const std::string& message)>;
    RedisSubscriber(RedisAddress address, RedisTiming timing, std::vector<std::string> channels, Handler handler,
                    std::function<void(bool)> state);
    ~RedisSubscriber();
    RedisSubscriber(const RedisSubscriber&) = delete;
    RedisSubscriber& operator=(const RedisSubscriber&) = delete;

    void start();
    void stop();

private:
    void loop();
    void listen();

    const RedisAddress address_;
    const RedisTiming timing_;
    const std::vector<std::string> channels_;
    Handler handler_;
    std::function<void(bool)> state_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    RedisLink* link_ = nullptr;  // while listening, for stop() to interrupt
    std::thread thread_;
};

}  // namespace tandem::relay_server
