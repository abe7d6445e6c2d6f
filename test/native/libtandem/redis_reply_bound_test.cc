// The bound on a Redis reply, checked on the bytes before hiredis holds them.
#include <gtest/gtest.h>

#include <string>

#include "redis_reply_bound.hpp"

namespace tandem::relay_server {
namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::size_t budget;
    bool ok;
    bool midReply;  // after the bytes, when ok
};

// Fed whole, and again a byte at a time: a header split across reads must
// count the same.
void check(const Case& c) {
    for (const bool byByte : {false, true}) {
        ReplyBound bound(c.budget);
        bool ok = true;
        if (byByte) {
            for (std::size_t i = 0; i < c.bytes.size() && ok; ++i) ok = bound.scan(&c.bytes[i], 1);
        } else {
            ok = bound.scan(c.bytes.data(), c.bytes.size());
        }
        EXPECT_EQ(ok, c.ok) << c.name << (byByte ? " (a byte at a time)" : "") << ": " << bound.failure();
        if (ok && c.ok) EXPECT_EQ(bound.midReply(), c.midReply) << c.name;
        if (!ok) EXPECT_FALSE(bound.failure().empty()) << c.name;
    }
}

TEST(RedisReplyBound, RepliesWithinTheirBudgetPassAndThoseBeyondFailAtTheirHeader) {
    const std::string junk(4096, 'x');
    const Case cases[] = {
        {"a status", "+OK\r\n", 64, true, false},
        {"an error", "-NOPERM no\r\n", 64, true, false},
        {"an integer", ":12\r\n", 64, true, false},
        {"a nil bulk string", "$-1\r\n", 64, true, false},
        {"a nil array", "*-1\r\n", 64, true, false},
        {"an empty array", "*0\r\n", 64, true, false},
        {"a bulk string", "$5\r\nhello\r\n", 64, true, false},
        {"an empty bulk string", "$0\r\n\r\n", 64, true, false},
        {"a message of a subscription", "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\n{}\r\n", 1024, true, false},
        {"nested arrays", "*2\r\n*1\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n", 1024, true, false},
        {"two replies back to back", "+OK\r\n:1\r\n", 16, true, false},
        {"a reply half read", "$10\r\nhello", 64, true, true},
        {"an array half read", "*2\r\n:1\r\n", 1024, true, true},
        // What a hostile Redis answered: the length alone is past the budget.
        {"a bulk string of 2 GB", "$2147483000\r\n" + junk, 1 << 16, false, false},
        {"an array of 2^31 elements", "*2147483647\r\n" + junk, 1 << 16, false, false},
        {"an array whose elements cost too much", "*100\r\n", 1000, false, false},
        {"a bulk string one byte past", "$59\r\n", 64, false, false},
        {"a status line that never ends", "+" + junk, 1024, false, false},
        {"not Redis's protocol", "HTTP/1.1 200 OK\r\n", 1024, false, false},
        {"a length that is not a number", "$12a\r\n", 1024, false, false},
        {"a negative length other than -1", "$-2\r\n", 1024, false, false},
        {"a length header without end", "$" + std::string(40, '1'), 1024, false, false},
        {"arrays nested past hiredis's depth", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", 4096, false,
         false},
    };
    for (const auto& c : cases) check(c);
}

TEST(RedisReplyBound, EachReplyHasTheBudgetItsCommandExpected) {
    ReplyBound bound(16);
    bound.expect(1024);
    bound.expect(16);
    const std::string big = "$100\r\n" + std::string(100, 'a') + "\r\n";
    EXPECT_TRUE(bound.scan(big.data(), big.size()));
    EXPECT_FALSE(bound.midReply());
    // The second command expected little: the same reply is too much for it.
    EXPECT_FALSE(bound.scan(big.data(), big.size()));
    EXPECT_FALSE(bound.scan("+OK\r\n", 5)) << "the stream is junk once a reply failed";
}

}  // namespace
}  // namespace tandem::relay_server
