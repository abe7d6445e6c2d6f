// A bound on what one Redis reply may make us hold, checked on the bytes as
// they arrive, before hiredis buffers them: a bulk string's or an array's
// length is charged when its header is read, so "$2147483000" or
// "*2147483647" fails at once instead of after gigabytes. Replies come in
// the order of the commands, each with the budget its command expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tandem::relay_server {

class ReplyBound {
public:
    // What an element costs beyond its bytes: hiredis makes an object and a
    // pointer for each.
    static constexpr std::size_t kElementCost = 64;

    explicit ReplyBound(std::size_t unexpected) : unexpected_(unexpected) {}
    // The budget of the next reply not yet begun (after those already expected).
    void expect(std::size_t budget) { expected_.push_back(budget); }
    // The next bytes of the stream; false once the reply they belong to costs
    // more than its budget, or is not RESP. After false the stream is junk.
    bool scan(const char* data, std::size_t size);
    // Bytes of a reply have come and it is not complete yet.
    bool midReply() const { return inReply_; }
    // Why scan() gave false.
    const std::string& failure() const { return failure_; }

private:
    enum class State { Type, Header, Line, Body };
    bool fail(std::string why);
    bool charge(std::uint64_t cost);
    bool header();
    void elementDone();

    std::size_t unexpected_;  // the budget of a reply no command expects (a subscription's messages)
    std::deque<std::size_t> expected_;
    State state_ = State::Type;
    char type_ = 0;
    std::string digits_;
    std::uint64_t bodyLeft_ = 0;
    std::vector<std::int64_t> open_;  // elements still to come in each array being read
    bool inReply_ = false;
    std::uint64_t budget_ = 0, cost_ = 0;
    std::string failure_;
};

}  // namespace tandem::relay_server
