// Frames out of a byte stream that arrives in pieces of any size. Whole
// frames in a piece are decoded in place; a frame split across pieces is
// gathered here, and only that one (at most kHeaderSize + kMaxPayload bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "wire/frame.hpp"

namespace tandem::wire {

class FrameReader {
public:
    // Calls onFrame(const Frame&) for each whole frame, in order, until it
    // returns false (the rest is then dropped). Returns the reason when the
    // bytes are malformed, after which nothing more may be fed; else null.
    // A frame's payload is valid during its call only.
    template <class OnFrame>
    const char* feed(const std::uint8_t* p, std::size_t n, OnFrame&& onFrame) {
        // Complete the frame carried over with just the bytes it needs.
        while (!partial_.empty() && n > 0) {
            std::size_t need;
            if (partial_.size() < kHeaderSize) {
                need = kHeaderSize - partial_.size();
            } else {
                const std::size_t len = (std::size_t(partial_[2]) << 8) | partial_[3];
                if (len > kMaxPayload) return "payload too long";
                need = kHeaderSize + len - partial_.size();
            }
            const std::size_t take = std::min(need, n);
            partial_.insert(partial_.end(), p, p + take);
            p += take;
            n -= take;
            if (partial_.size() < kHeaderSize) return nullptr;
            Frame f;
            const DecodeResult r = decodeFrame(partial_.data(), partial_.size(), f);
            if (r.status == DecodeStatus::Malformed) return r.reason;
            if (r.status == DecodeStatus::NeedMore) continue;
            const bool go = onFrame(static_cast<const Frame&>(f));
            partial_.clear();
            if (!go) return nullptr;
        }
        std::size_t off = 0;
        while (off < n) {
            Frame f;
            const DecodeResult r = decodeFrame(p + off, n - off, f);
            if (r.status == DecodeStatus::NeedMore) break;
            if (r.status == DecodeStatus::Malformed) return r.reason;
            off += r.consumed;
            if (!onFrame(static_cast<const Frame&>(f))) return nullptr;
        }
        if (off < n) partial_.assign(p + off, p + n);
        return nullptr;
    }

    // Bytes of a frame not yet whole.
    std::size_t pending() const { return partial_.size(); }

private:
    std::vector<std::uint8_t> partial_;
};

}  // namespace tandem::wire
