/*
 * Follows the Redis protocol byte by byte and charges each reply against its budget, without
 * keeping the content. scan() is a state machine whose state outlives the call, so a chunk may end
 * anywhere or hold several replies. Type bytes, lines and headers are charged as they come, bodies
 * and array elements in header() as soon as their length is known. elementDone() closes what is
 * complete and so decides when the next budget is taken.
 */
#include "redis_reply_bound.hpp"

#include <algorithm>

namespace tandem::relay_server {
namespace {
// hiredis reads arrays nested this deep at most.
constexpr std::size_t kMaxDepth = 7;
// Of a length header: "-1" up to 20 digits, then CR.
constexpr std::size_t kMaxHeader = 22;
}  // namespace

bool ReplyBound::fail(std::string why) {
    // A non-empty failure_ is also what makes every later scan() give false at once.
    failure_ = std::move(why);
    return false;
}

bool ReplyBound::charge(std::uint64_t cost) {
    // Compared with what is left, so that no sum can overflow: with 90 of 100 spent, 10 passes and
    // 11 fails.
    if (cost > budget_ - std::min(cost_, budget_))
        return fail("a reply from Redis past its bound of " + std::to_string(budget_) + " bytes");
    cost_ += cost;
    return true;
}

bool ReplyBound::scan(const char* data, std::size_t size) {
    if (!failure_.empty()) return false;
    for (std::size_t i = 0; i < size;) {
        const char c = data[i];
        switch (state_) {
            case State::Type:
                if (!inReply_) {
                    inReply_ = true;
                    cost_ = 0;
                    // Taken at the first byte of a reply, not per element: nested elements all
                    // draw on the budget of the outermost one.
                    budget_ = expected_.empty() ? unexpected_ : expected_.front();
                    if (!expected_.empty()) expected_.pop_front();
                }
                if (!charge(1)) return false;
                type_ = c;
                digits_.clear();
                if (c == '+' || c == '-' || c == ':') state_ = State::Line;
                else if (c == '$' || c == '*') state_ = State::Header;
                else return fail("not a reply of Redis's protocol");
                ++i;
                break;
            case State::Line:
                if (!charge(1)) return false;
                ++i;
                if (c == '\n') elementDone();
                break;
            case State::Header:
                if (!charge(1)) return false;
                ++i;
                if (c != '\n') {
                    // Keeps digits_ short when no line end ever comes.
                    if (digits_.size() >= kMaxHeader) return fail("not a reply of Redis's protocol");
                    digits_ += c;
                    break;
                }
                if (!header()) return false;
                break;
            case State::Body: {
                // Not charged here, as header() has already paid for the body and its CR LF.
                // "$5\r\nhello\r\n" costs 4 for the header and 7 for the body, its 11 bytes.
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, size - i));
                i += take;
                bodyLeft_ -= take;
                if (bodyLeft_ == 0) elementDone();
                break;
            }
        }
    }
    return true;
}

bool ReplyBound::header() {
    if (!digits_.empty() && digits_.back() == '\r') digits_.pop_back();
    const bool negative = !digits_.empty() && digits_[0] == '-';
    const std::string number = negative ? digits_.substr(1) : digits_;
    // At most 19 digits always fit 64 bits, so stoull cannot throw.
    if (number.empty() || number.size() > 19 || !std::all_of(number.begin(), number.end(), [](char d) {
            return d >= '0' && d <= '9';
        }))
        return fail("not a reply of Redis's protocol");
    const std::uint64_t n = std::stoull(number);
    if (negative) {
        // Only -1, the nil bulk string or array, has a meaning.
        if (n != 1) return fail("not a reply of Redis's protocol");
        elementDone();
        return true;
    }
    if (type_ == '$') {
        if (n > budget_ || !charge(n + 2)) return fail("a reply from Redis past its bound of " + std::to_string(budget_) + " bytes");
        bodyLeft_ = n + 2;
        state_ = State::Body;
        if (bodyLeft_ == 0) elementDone();
        return true;
    }
    // An empty array is complete already; left open, it would take the next reply for its element.
    if (n == 0) {
        elementDone();
        return true;
    }
    // The division comes first so that the product cannot overflow. With a budget of 65536, 1024
    // elements pass it but fail the charge, as the header's own bytes are already counted.
    if (n > budget_ / kElementCost || !charge(n * kElementCost))
        return fail("a reply from Redis past its bound of " + std::to_string(budget_) + " bytes");
    if (open_.size() >= kMaxDepth) return fail("a reply from Redis nested too deep");
    open_.push_back(static_cast<std::int64_t>(n));
    state_ = State::Type;
    return true;
}

void ReplyBound::elementDone() {
    state_ = State::Type;
    // The last element of an array completes the array, itself an element of the one around it. In
    // "*2\r\n:1\r\n*1\r\n:2\r\n" the final line closes both arrays and so the reply.
    while (!open_.empty()) {
        if (--open_.back() > 0) return;
        open_.pop_back();
    }
    inReply_ = false;
}

}  // namespace tandem::relay_server
