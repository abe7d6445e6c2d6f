// The fleet's Redis URL: every form the relay documents, and the mistakes it names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "redis_address.hpp"

namespace {

using tandem::relay_server::parseRedisUrl;
using tandem::relay_server::redisAddressFrom;
using tandem::relay_server::RedisAddress;

TEST(RedisUrl, TheDocumentedFormsGiveWhereAndAsWhom) {
    struct Case {
        std::string url, host;
        unsigned port;
        std::string socket;
        unsigned db;
        std::string user, password;
    };
    const std::vector<Case> cases = {
        {"redis://127.0.0.1", "127.0.0.1", 6379, "", 0, "", ""},
        {"redis://127.0.0.1:7000/3", "127.0.0.1", 7000, "", 3, "", ""},
        {"redis://[::1]:7000", "::1", 7000, "", 0, "", ""},
        {"redis://[::1]", "::1", 6379, "", 0, "", ""},
        {"redis://tandem-relay:s3cret@10.0.0.5:6380/1", "10.0.0.5", 6380, "", 1, "tandem-relay", "s3cret"},
        {"redis://s3cret@10.0.0.5", "10.0.0.5", 6379, "", 0, "", "s3cret"},
        {"redis://:s3cret@10.0.0.5", "10.0.0.5", 6379, "", 0, "", "s3cret"},
        {"redis://u:p%40ss%3Aw%2Fd@10.0.0.5", "10.0.0.5", 6379, "", 0, "u", "p@ss:w/d"},
        {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0, "", ""},
        {"unix:///run/redis/redis.sock?db=2", "", 6379, "/run/redis/redis.sock", 2, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        auto a = parseRedisUrl(c.url, error);
        ASSERT_TRUE(a) << error;
        EXPECT_EQ(c.host, a->host);
        if (c.socket.empty()) {
            EXPECT_EQ(c.port, a->port);
        }
        EXPECT_EQ(c.socket, a->socketPath);
        EXPECT_EQ(c.db, a->database);
        EXPECT_EQ(c.user, a->user);
        EXPECT_EQ(c.password, a->password);
        EXPECT_EQ(std::string::npos, a->describe().find("s3cret"));
    }
}

TEST(RedisUrl, SentinelsAndTheirPrimary) {
    std::string error;
    auto a = parseRedisUrl("redis-sentinel://relay:s3cret@127.0.0.1:26379,[::1],10.0.0.7:26380/fleet-main/2", error);
    ASSERT_TRUE(a) << error;
    ASSERT_EQ(3u, a->sentinels.size());
    EXPECT_EQ("127.0.0.1", a->sentinels[0].host);
    EXPECT_EQ(26379, a->sentinels[0].port);
    EXPECT_EQ("::1", a->sentinels[1].host);
    EXPECT_EQ(26379, a->sentinels[1].port) << "the sentinels' own default port";
    EXPECT_EQ(26380, a->sentinels[2].port);
    EXPECT_EQ("fleet-main", a->primary);
    EXPECT_EQ(2u, a->database);
    EXPECT_EQ("relay", a->user);
    EXPECT_EQ("s3cret", a->password);
    EXPECT_EQ("primary fleet-main of Sentinel 127.0.0.1:26379,[::1]:26379,10.0.0.7:26380 database 2 as relay",
              a->describe());
}

TEST(RedisUrl, MistakesAreNamedWithoutThePassword) {
    for (const std::string url : {"", "http://127.0.0.1", "redis://", "redis://127.0.0.1:0", "redis://127.0.0.1:70000",
                                  "redis://127.0.0.1/x", "redis://::1:6379", "redis://u:s3cret%4@127.0.0.1",
                                  "redis://u:s3cret%zz@127.0.0.1", "unix://relative.sock", "unix:///s.sock?database=1",
                                  "redis-sentinel://127.0.0.1:26379", "redis-sentinel://127.0.0.1:26379/",
                                  "redis-sentinel:///main", "redis-sentinel://u:s3cret@127.0.0.1,127.0.0.2:99999/main",
                                  "redis-sentinel://127.0.0.1/main/x"}) {
        SCOPED_TRACE(url);
        std::string error;
        EXPECT_FALSE(parseRedisUrl(url, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(std::string::npos, error.find("s3cret"));
    }
}

TEST(RedisUrl, TheEnvironmentGivesWhatTheUrlLeavesOut) {
    ::setenv("TANDEM_REDIS_USER", "env-user", 1);
    ::setenv("TANDEM_REDIS_PASSWORD", "env-password", 1);
    std::string error;
    auto fromEnv = redisAddressFrom("redis://127.0.0.1", error);
    auto fromUrl = redisAddressFrom("redis://u:p@127.0.0.1", error);
    ::unsetenv("TANDEM_REDIS_USER");
    ::unsetenv("TANDEM_REDIS_PASSWORD");
    ASSERT_TRUE(fromEnv && fromUrl);
    EXPECT_EQ("env-user", fromEnv->user);
    EXPECT_EQ("env-password", fromEnv->password);
    EXPECT_EQ("u", fromUrl->user);
    EXPECT_EQ("p", fromUrl->password);
}

}  // namespace
