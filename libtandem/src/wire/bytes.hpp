// Big-endian reads and writes. Readers check what is left before each read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tandem::wire {

inline void put8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
inline void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    std::size_t left() const { return left_; }
    bool u8(std::uint8_t& v) {
        if (left_ < 1) return false;
        v = p_[0];
        skip(1);
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left_ < 2) return false;
        v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
        skip(2);
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left_ < 4) return false;
        v = (std::uint32_t(p_[0]) << 24) | (std::uint32_t(p_[1]) << 16) | (std::uint32_t(p_[2]) << 8) |
            std::uint32_t(p_[3]);
        skip(4);
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t hi = 0, lo = 0;
        if (left_ < 8 || !u32(hi) || !u32(lo)) return false;
        v = (std::uint64_t(hi) << 32) | lo;
        return true;
    }
    bool bytes(std::size_t n, std::string& v) {
        if (left_ < n) return false;
        v.assign(reinterpret_cast<const char*>(p_), n);
        skip(n);
        return true;
    }

private:
    void skip(std::size_t n) {
        p_ += n;
        left_ -= n;
    }
    const std::uint8_t* p_;
    std::size_t left_;
};

}  // namespace tandem::wire
