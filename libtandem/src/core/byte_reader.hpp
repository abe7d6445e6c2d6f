// Big-endian reads from a buffer, each checked against what is left: the one
// reader of the wire codec and the DNS codec. The position may be read and
// moved back (a DNS name's compression pointers); it never passes the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tandem {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(data ? size : 0) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return size_ - pos_; }
    // The unread bytes.
    const std::uint8_t* here() const { return data_ + pos_; }

    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) return false;
        v = std::uint32_t(data_[pos_]) << 24 | std::uint32_t(data_[pos_ + 1]) << 16 |
            std::uint32_t(data_[pos_ + 2]) << 8 | std::uint32_t(data_[pos_ + 3]);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t hi = 0, lo = 0;
        if (left() < 8 || !u32(hi) || !u32(lo)) return false;
        v = std::uint64_t(hi) << 32 | lo;
        return true;
    }
    bool bytes(std::size_t n, std::string& v) {
        if (left() < n) return false;
        v.assign(reinterpret_cast<const char*>(here()), n);
        pos_ += n;
        return true;
    }
    bool skip(std::size_t n) {
        if (left() < n) return false;
        pos_ += n;
        return true;
    }
    // False, and nothing moves, past the end.
    bool seek(std::size_t pos) {
        if (pos > size_) return false;
        pos_ = pos;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace tandem
