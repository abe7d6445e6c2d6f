#include "redis_link.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tandem::relay_server {
namespace {

timeval toTimeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

constexpr std::chrono::milliseconds kConnectBound{2000};

// What a Redis that is starting, failing over or busy says, to be tried again.
bool refusedForGood(const std::string& said) {
    for (const char* passing : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN", "CLUSTERDOWN", "READONLY"})
        if (said.rfind(passing, 0) == 0) return false;
    return true;
}

}  // namespace

void ReplyFree::operator()(redisReply* reply) const {
    if (reply) freeReplyObject(reply);
}

namespace {

// Asks each sentinel in turn where the primary is now.
relay::HostPort locatePrimary(const RedisAddress& address, std::chrono::milliseconds timeout) {
    std::string why = "no sentinel answered";
    for (const auto& s : address.sentinels) {
        RedisAddress sentinel;
        sentinel.host = s.host;
        sentinel.port = s.port;
        try {
            RedisLink link(sentinel, timeout.count() > 0 ? timeout : kConnectBound);
            auto where = replyStrings(link.run({"SENTINEL", "get-master-addr-by-name", address.primary}).get());
            if (where.size() != 2) throw RedisError("it knows no primary " + address.primary);
            auto hp = relay::parseHostPort(where[0] + ":" + where[1]);
            if (!hp) throw RedisError("it named a primary at a strange address");
            return *hp;
        } catch (const RedisError& e) {
            why = "sentinel " + s.host + ":" + std::to_string(s.port) + ": " + e.what();
        }
    }
    throw RedisError("cannot find the primary " + address.primary + " (" + why + ")");
}

}  // namespace

RedisLink::RedisLink(const RedisAddress& address, std::chrono::milliseconds timeout) : timeout_(timeout) {
    if (!address.sentinels.empty()) {
        RedisAddress found = address;
        const relay::HostPort primary = locatePrimary(address, timeout);
        found.sentinels.clear();
        found.host = primary.host;
        found.port = primary.port;
        connect(found, timeout);
        // Just after a failover a sentinel may still name the old primary, now a replica.
        try {
            auto role = run({"ROLE"});
            if (role->type == REDIS_REPLY_ARRAY && role->elements > 0 && replyString(role->element[0]) != "master")
                throw RedisError("the primary " + address.primary + " is not a primary yet (a failover is under way)");
        } catch (const RedisError& e) {
            if (!e.refused) {
                redisFree(context_);
                context_ = nullptr;
                throw;
            }
        }
        return;
    }
    connect(address, timeout);
}

void RedisLink::connect(const RedisAddress& address, std::chrono::milliseconds timeout) {
    const timeval connectBound = toTimeval(timeout.count() > 0 ? timeout : kConnectBound);
    context_ = address.socketPath.empty()
                   ? redisConnectWithTimeout(address.host.c_str(), address.port, connectBound)
                   : redisConnectUnixWithTimeout(address.socketPath.c_str(), connectBound);
    if (!context_) throw RedisError("out of memory");
    try {
        if (context_->err) fail("cannot connect");
        // Zero means no bound: a subscriber waits for its next message as long as it takes.
        if (redisSetTimeout(context_, toTimeval(timeout)) != REDIS_OK) fail("cannot set the timeout");
        if (address.socketPath.empty()) redisEnableKeepAlive(context_);
        if (!address.password.empty()) {
            RedisCommand auth{"AUTH"};
            if (!address.user.empty()) auth.push_back(address.user);
            auth.push_back(address.password);
            try {
                run(auth);
            } catch (const RedisError& e) {
                // Keep Redis's own words (WRONGPASS...); they never repeat the password.
                throw RedisError(std::string("authentication failed: ") + e.what(), e.refused);
            }
        }
        if (address.database != 0) run({"SELECT", std::to_string(address.database)});
    } catch (...) {
        redisFree(context_);
        context_ = nullptr;
        throw;
    }
}

RedisLink::~RedisLink() {
    if (context_) redisFree(context_);
}

void RedisLink::fail(const std::string& what) {
    std::string why = what + ": " + (context_ ? context_->errstr : "no context");
    throw RedisError(why);
}

void RedisLink::send(const RedisCommand& command, std::size_t bound) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& a : command) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK)
        fail("cannot queue a command");
    bound_.expect(bound);
}

// hiredis's own loop (redisGetReply) buffers whatever arrives: each read is
// scanned against the reply's bound first. The whole reply is bounded in
// time too, so that a trickle cannot hold the link past its timeout.
void* RedisLink::readReply() {
    // Until a whole reply is had, a throw leaves the link out of step.
    spent_ = true;
    void* raw = nullptr;
    if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) fail("bad reply");
    if (raw) {
        spent_ = false;
        return raw;
    }
    int written = 0;
    while (!written)
        if (redisBufferWrite(context_, &written) != REDIS_OK) fail("cannot write");
    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    Clock::time_point began{};
    char buffer[16 * 1024];
    while (!raw) {
        int wait = -1;
        // A subscription waits for its next message as long as it takes, but
        // not for the rest of one begun.
        const auto bound = timeout_.count() > 0 ? timeout_ : kConnectBound;
        const bool bounded = timeout_.count() > 0 || bound_.midReply();
        if (bounded) {
            const auto from = timeout_.count() > 0 ? asked : began;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(from + bound - Clock::now());
            if (left.count() <= 0) throw RedisError("timed out: a reply from Redis did not come whole in time");
            wait = static_cast<int>(left.count());
        }
        pollfd p{context_->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw RedisError("connection lost: cannot wait for Redis");
        if (ready == 0) continue;  // the deadline check above ends it
        const ssize_t n = ::recv(context_->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) throw RedisError("connection lost");
        if (!bound_.midReply()) began = Clock::now();
        if (!bound_.scan(buffer, static_cast<std::size_t>(n))) throw RedisError(bound_.failure() + " (link closed)");
        if (redisReaderFeed(context_->reader, buffer, static_cast<std::size_t>(n)) != REDIS_OK) fail("bad reply");
        if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) fail("bad reply");
    }
    spent_ = false;
    return raw;
}

RedisReply RedisLink::next() {
    RedisReply reply(static_cast<redisReply*>(readReply()));
    if (reply->type == REDIS_REPLY_ERROR) {
        // Redis error texts name the rule broken (NOPERM, WRONGTYPE...), never a value.
        const std::string said(reply->str, reply->len);
        throw RedisError("Redis said: " + said.substr(0, 200), refusedForGood(said));
    }
    return reply;
}

RedisReply RedisLink::run(const RedisCommand& command, std::size_t bound) {
    send(command, bound);
    return next();
}

std::vector<RedisReply> RedisLink::runAll(const std::vector<RedisCommand>& commands, std::size_t bound) {
    for (const auto& c : commands) send(c, bound);
    std::vector<RedisReply> replies;
    replies.reserve(commands.size());
    // Every reply is read even after an error reply, so that the link stays in step.
    std::string firstError;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        try {
            replies.push_back(next());
        } catch (const RedisError& e) {
            if (context_->err || spent_) throw;
            if (firstError.empty()) firstError = e.what();
            replies.emplace_back();
        }
    }
    if (!firstError.empty()) throw RedisError(firstError);
    return replies;
}

void RedisLink::interrupt() {
    if (context_ && context_->fd >= 0) ::shutdown(context_->fd, SHUT_RDWR);
}

std::string replyString(const redisReply* reply) {
    if (reply->type == REDIS_REPLY_NIL) return {};
    if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS)
        throw RedisError("unexpected reply from Redis (not a string)");
    return std::string(reply->str, reply->len);
}

bool replyIsNil(const redisReply* reply) { return reply->type == REDIS_REPLY_NIL; }

long long replyInteger(const redisReply* reply) {
    if (reply->type != REDIS_REPLY_INTEGER) throw RedisError("unexpected reply from Redis (not an integer)");
    return reply->integer;
}

std::vector<std::string> replyStrings(const redisReply* reply) {
    if (reply->type != REDIS_REPLY_ARRAY) throw RedisError("unexpected reply from Redis (not an array)");
    std::vector<std::string> out;
    out.reserve(reply->elements);
    for (std::size_t i = 0; i < reply->elements; ++i) out.push_back(replyString(reply->element[i]));
    return out;
}

}  // namespace tandem::relay_server
