// Where the fleet's Redis is: "redis://[USER[:PASSWORD]@]HOST[:PORT][/DB]"
// (HOST an IP literal, IPv6 in brackets; port 6379 and database 0 by default),
// "unix:///PATH/TO/SOCKET[?db=DB]", or the primary that Redis Sentinel names:
// "redis-sentinel://[USER[:PASSWORD]@]HOST:PORT[,HOST:PORT...]/PRIMARY[/DB]"
// (the sentinels' addresses, port 26379 by default; the user and password are
// the primary's). A password in the URL shows in the
// process list; TANDEM_REDIS_PASSWORD (and TANDEM_REDIS_USER) give it out of
// sight instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_protocol/host_port.hpp"

namespace tandem::relay_server {

struct RedisAddress {
    std::string host;        // empty for a Unix socket
    std::uint16_t port = 6379;
    std::string socketPath;  // set for a Unix socket
    unsigned database = 0;
    std::string user;        // empty: the default user
    std::string password;    // empty: no AUTH
    // Set: host and port are found by asking these sentinels for `primary`.
    std::vector<relay::HostPort> sentinels;
    std::string primary;

    // For the log: where and as whom, never the password.
    std::string describe() const;
};

// Empty with `error` set when the URL is malformed; the error never repeats a password.
std::optional<RedisAddress> parseRedisUrl(std::string_view url, std::string& error);

// The URL, then the environment's user and password where the URL has none.
std::optional<RedisAddress> redisAddressFrom(std::string_view url, std::string& error);

}  // namespace tandem::relay_server
