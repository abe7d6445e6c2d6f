// One blocking connection to Redis (hiredis), used only on the fleet's own
// threads, never on a relay I/O thread. Every call is bounded by the timeout
// given at connect; any failure throws RedisError, after which the link is
// spent and the owner makes a new one.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "redis_address.hpp"

struct redisContext;
struct redisReply;

namespace tandem::relay_server {

struct RedisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ReplyFree {
    void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;
using RedisCommand = std::vector<std::string>;

class RedisLink {
public:
    // Connects, authenticates and selects the database. A zero timeout: reads
    // wait for ever (a subscription); connecting is still bounded.
    RedisLink(const RedisAddress& address, std::chrono::milliseconds timeout);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // One command and its reply; an error reply throws too.
    RedisReply run(const RedisCommand& command);
    // Pipelined: every command is sent, then every reply read, in order.
    std::vector<RedisReply> runAll(const std::vector<RedisCommand>& commands);
    // For a subscription: sends without waiting, then reads what comes.
    void send(const RedisCommand& command);
    RedisReply next();
    // From another thread: makes a blocked read return with an error.
    void interrupt();

private:
    [[noreturn]] void fail(const std::string& what);
    redisContext* context_;
};

// Reply helpers; each throws RedisError when the reply is not of that kind.
std::string replyString(const redisReply* reply);   // a bulk or status string; "" for nil
bool replyIsNil(const redisReply* reply);
long long replyInteger(const redisReply* reply);
std::vector<std::string> replyStrings(const redisReply* reply);  // an array of strings

}  // namespace tandem::relay_server
