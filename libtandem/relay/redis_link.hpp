// One blocking connection to Redis (hiredis), used only on the fleet's own
// threads, never on a relay I/O thread. Every call is bounded by the timeout
// given at connect, and every reply by the bytes its command may bring back
// (a Redis, or anyone on its path, could answer with gigabytes); any failure
// throws RedisError, after which the link is spent and the owner makes a new one.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "redis_address.hpp"
#include "redis_reply_bound.hpp"

struct redisContext;
struct redisReply;

namespace tandem::relay_server {

struct RedisError : std::runtime_error {
    // `refused`: Redis answered and said no for good (a wrong password,
    // NOPERM, a database that does not exist), not a link that failed or a
    // Redis still loading.
    explicit RedisError(const std::string& what, bool refused = false)
        : std::runtime_error(what), refused(refused) {}
    bool refused;
};

struct ReplyFree {
    void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;
using RedisCommand = std::vector<std::string>;

// What a reply may cost (ReplyBound): a record, a product's keys, a message.
inline constexpr std::size_t kReplyBound = std::size_t(64) << 10;
// The registry's reads: a product's devices, some 100,000 at most.
inline constexpr std::size_t kRegistryReplyBound = std::size_t(64) << 20;

class RedisLink {
public:
    // Connects, authenticates and selects the database. A zero timeout: reads
    // wait for ever (a subscription); connecting is still bounded.
    RedisLink(const RedisAddress& address, std::chrono::milliseconds timeout);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // One command and its reply, of at most `bound` (ReplyBound); an error reply throws too.
    RedisReply run(const RedisCommand& command, std::size_t bound = kReplyBound);
    // Pipelined: every command is sent, then every reply read, in order.
    std::vector<RedisReply> runAll(const std::vector<RedisCommand>& commands, std::size_t bound = kReplyBound);
    // For a subscription: sends without waiting, then reads what comes (each
    // message within kReplyBound, and once begun, within the connect bound).
    void send(const RedisCommand& command, std::size_t bound = kReplyBound);
    RedisReply next();
    // From another thread: makes a blocked read return with an error.
    void interrupt();

private:
    [[noreturn]] void fail(const std::string& what);
    // Writes what is queued, then reads until hiredis has a whole reply.
    void* readReply();
    void connect(const RedisAddress& address, std::chrono::milliseconds timeout);
    redisContext* context_;
    std::chrono::milliseconds timeout_;
    ReplyBound bound_{kReplyBound};
    bool spent_ = false;  // a read failed: what follows is not the next reply
};

// Reply helpers; each throws RedisError when the reply is not of that kind.
std::string replyString(const redisReply* reply);   // a bulk or status string; "" for nil
bool replyIsNil(const redisReply* reply);
long long replyInteger(const redisReply* reply);
std::vector<std::string> replyStrings(const redisReply* reply);  // an array of strings

}  // namespace tandem::relay_server
