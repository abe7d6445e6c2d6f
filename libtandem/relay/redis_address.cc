/*
 * Turns a Redis URL into a RedisAddress by cutting string views at their separators, with one
 * branch for each of the three schemes. Credentials are split off first, then the sentinel form
 * goes its own way. A failure returns nullopt and leaves a fixed text in `error` that quotes
 * nothing from the URL. redisAddressFrom() wraps the parser and fills in from the environment what
 * the URL left empty.
 */
#include "redis_address.hpp"

#include <cstdlib>

#include "relay_protocol/host_port.hpp"

namespace tandem::relay_server {
namespace {

std::optional<unsigned> database(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// %XX escapes, so that a password may hold '@', ':' or '/'.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both hex digits must exist: "%40" at the end of the text passes, "%4" doesn't.
        if (i + 2 >= text.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%40" gives 4 * 16 + 0 = 64, which is '@'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// HOST or HOST:PORT, IPv6 in brackets.
std::optional<relay::HostPort> hostAndPort(std::string_view text, std::uint16_t defaultPort) {
    const bool hasPort = !text.empty() && text.back() != ']' && text.rfind(':') != std::string_view::npos &&
                         (text.front() == '[' || text.find(':') == text.rfind(':'));
    return relay::parseHostPort(std::string(text) + (hasPort ? "" : ":" + std::to_string(defaultPort)));
}

// What follows "redis-sentinel://[credentials@]": HOST:PORT,...,/PRIMARY[/DB].
std::optional<RedisAddress> sentinelAddress(RedisAddress a, std::string_view rest, std::string& error) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 >= rest.size()) {
        error = "a redis-sentinel:// URL names the primary: redis-sentinel://127.0.0.1:26379,127.0.0.2:26379/NAME";
        return std::nullopt;
    }
    std::string_view list = rest.substr(0, slash), path = rest.substr(slash + 1);
    // Takes one entry per round up to the next comma. A trailing comma leaves an empty list and
    // ends the loop without an error.
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto hp = hostAndPort(list.substr(0, comma), 26379);
        if (!hp) {
            error = "each sentinel needs an IP address and optionally a port: 127.0.0.1:26379";
            return std::nullopt;
        }
        a.sentinels.push_back(*hp);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (a.sentinels.empty() || a.sentinels.size() > 16) {
        error = "a redis-sentinel:// URL needs from 1 to 16 sentinels";
        return std::nullopt;
    }
    // "NAME/2" gives primary "NAME" and database 2; without a second slash the whole path is the
    // name and the database stays 0.
    const auto dbSlash = path.find('/');
    a.primary = std::string(path.substr(0, dbSlash));
    if (a.primary.empty() || a.primary.size() > 200) {
        error = "a redis-sentinel:// URL names the primary after the sentinels";
        return std::nullopt;
    }
    if (dbSlash != std::string_view::npos) {
        auto db = database(path.substr(dbSlash + 1));
        if (!db) {
            error = "the Redis URL's database must be a number: redis-sentinel://HOST:PORT/NAME/DB";
            return std::nullopt;
        }
        a.database = *db;
    }
    return a;
}

}  // namespace

std::string RedisAddress::describe() const {
    // Tested first, because a Sentinel address has no host or port of its own to show.
    if (!sentinels.empty()) {
        std::string where = "primary " + primary + " of Sentinel ";
        for (std::size_t i = 0; i < sentinels.size(); ++i) {
            const auto& s = sentinels[i];
            where += (i ? "," : "") + (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" +
                     std::to_string(s.port);
        }
        where += " database " + std::to_string(database);
        if (!user.empty()) where += " as " + user;
        return where;
    }
    // IPv6 hosts, known by their colon, get back the brackets that set them apart from the port,
    // as in "[::1]:6379 database 0".
    std::string where = socketPath.empty()
                            ? (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                  std::to_string(port)
                            : socketPath;
    where += " database " + std::to_string(database);
    if (!user.empty()) where += " as " + user;
    return where;
}

std::optional<RedisAddress> parseRedisUrl(std::string_view url, std::string& error) {
    RedisAddress a;
    constexpr std::string_view kTcp = "redis://", kUnix = "unix://";
    if (url.substr(0, kUnix.size()) == kUnix) {
        std::string_view rest = url.substr(kUnix.size());
        const auto query = rest.find('?');
        std::string_view path = rest.substr(0, query);
        if (path.empty() || path.front() != '/') {
            error = "a unix:// URL needs an absolute socket path, e.g. unix:///run/redis/redis.sock";
            return std::nullopt;
        }
        a.socketPath = std::string(path);
        if (query != std::string_view::npos) {
            std::string_view q = rest.substr(query + 1);
            // The rest of the query must be a plain number, so "db=2" is accepted and "db=2&x=1"
            // is refused.
            auto db = q.substr(0, 3) == "db=" ? database(q.substr(3)) : std::nullopt;
            if (!db) {
                error = "the only query a unix:// URL takes is ?db=N";
                return std::nullopt;
            }
            a.database = *db;
        }
        return a;
    }
    constexpr std::string_view kSentinel = "redis-sentinel://";
    const bool sentinel = url.substr(0, kSentinel.size()) == kSentinel;
    if (!sentinel && url.substr(0, kTcp.size()) != kTcp) {
        error = "the Redis URL must start with redis://, redis-sentinel:// or unix://";
        return std::nullopt;
    }
    std::string_view rest = url.substr(sentinel ? kSentinel.size() : kTcp.size());
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Splits at the first colon and unescapes afterwards. "app:a:b" has the password "a:b",
        // and a user name can hold a colon written as %3A.
        const auto colon = credentials.find(':');
        auto user = unescape(credentials.substr(0, colon));
        auto password = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                        : unescape(credentials.substr(colon + 1));
        if (!user || !password) {
            error = "bad %-escape in the Redis URL's user or password";
            return std::nullopt;
        }
        a.user = *user;
        a.password = *password;
        // The colon decides: "secret@" is a password, while "app:@" stays a user with an empty
        // password, which the environment may then supply.
        if (a.password.empty() && colon == std::string_view::npos) {
            // "redis://secret@host" is the common short form of a password alone.
            a.password = a.user;
            a.user.clear();
        }
    }
    if (sentinel) return sentinelAddress(std::move(a), rest, error);
    // The first slash after the host starts the database; without one the default of 0 stays.
    const auto slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        auto db = database(rest.substr(slash + 1));
        if (!db) {
            error = "the Redis URL's database must be a number: redis://HOST:PORT/DB";
            return std::nullopt;
        }
        a.database = *db;
    }
    const bool hasPort = !hostPort.empty() && hostPort.back() != ']' &&
                         hostPort.rfind(':') != std::string_view::npos &&
                         (hostPort.front() == '[' || hostPort.find(':') == hostPort.rfind(':'));
    std::string withPort = std::string(hostPort) + (hasPort ? "" : ":6379");
    auto hp = relay::parseHostPort(withPort);
    if (!hp) {
        error = "the Redis URL needs an IP address and optionally a port: redis://127.0.0.1:6379";
        return std::nullopt;
    }
    a.host = hp->host;
    a.port = hp->port;
    return a;
}

std::optional<RedisAddress> redisAddressFrom(std::string_view url, std::string& error) {
    auto a = parseRedisUrl(url, error);
    if (!a) return a;
    // User and password are filled in separately, so a password from the URL can go with a user
    // from the environment. An unset variable leaves the field empty.
    if (a->password.empty())
        if (const char* p = std::getenv("TANDEM_REDIS_PASSWORD")) a->password = p;
    if (a->user.empty())
        if (const char* u = std::getenv("TANDEM_REDIS_USER")) a->user = u;
    return a;
}

}  // namespace tandem::relay_server
