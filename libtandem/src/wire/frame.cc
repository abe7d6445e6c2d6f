#include "wire/frame.hpp"

#include <cstring>

#include "wire/bytes.hpp"

namespace tandem::wire {

namespace {

DecodeResult malformed(const char* reason) { return {DecodeStatus::Malformed, 0, reason}; }

bool needsStream(FrameType t) {
    switch (t) {
        case FrameType::Ping:
        case FrameType::Pong:
        case FrameType::GoAway:
        case FrameType::Hello:
        case FrameType::HelloReply:
        case FrameType::PunchOffer:
        case FrameType::PunchAnswer:
        case FrameType::PunchGo:
            return false;
        default:
            return true;
    }
}

}  // namespace

bool validServiceName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxServiceName;
}

DecodeResult decodeFrame(const std::uint8_t* data, std::size_t size, Frame& out) {
    if (size < kHeaderSize) return {};
    Reader h(data, kHeaderSize);
    std::uint8_t type = 0, flags = 0;
    std::uint16_t length = 0;
    std::uint32_t stream = 0;
    h.u8(type);
    h.u8(flags);
    h.u16(length);
    h.u32(stream);
    if (type < static_cast<std::uint8_t>(FrameType::Open) ||
        type > static_cast<std::uint8_t>(FrameType::PunchGo))
        return malformed("unknown frame type");
    if (flags != 0) return malformed("flags must be zero");
    if (length > kMaxPayload) return malformed("payload too long");
    if (size - kHeaderSize < length) return {};

    const auto t = static_cast<FrameType>(type);
    if (needsStream(t) && stream == 0) return malformed("stream id 0 on a stream frame");
    if (!needsStream(t) && stream != 0) return malformed("stream id on a connection frame");

    Frame f;
    f.type = t;
    f.streamId = stream;
    const std::uint8_t* payload = data + kHeaderSize;
    Reader r(payload, length);
    auto exact = [&](std::size_t n) { return length == n; };
    switch (t) {
        case FrameType::Open: {
            std::uint8_t n = 0;
            if (!r.u32(f.window) || !r.u8(n)) return malformed("open frame too short");
            if (n == 0) return malformed("empty service name");
            if (r.left() != n || !r.bytes(n, f.name)) return malformed("open frame length mismatch");
            if (f.window > kMaxWindow) return malformed("window too large");
            break;
        }
        case FrameType::Accept:
            if (!exact(4)) return malformed("accept frame length");
            r.u32(f.window);
            if (f.window > kMaxWindow) return malformed("window too large");
            break;
        case FrameType::Refuse:
        case FrameType::Reset:
        case FrameType::GoAway:
        case FrameType::Answer:
            if (!exact(2)) return malformed("code frame length");
            r.u16(f.code);
            break;
        case FrameType::Data:
            if (length == 0) return malformed("empty data frame");
            f.payload = payload;
            f.payloadSize = length;
            break;
        case FrameType::Window:
            if (!exact(4)) return malformed("window frame length");
            r.u32(f.window);
            if (f.window == 0 || f.window > kMaxWindow) return malformed("bad window increment");
            break;
        case FrameType::HalfClose:
            if (!exact(0)) return malformed("half close carries no payload");
            break;
        case FrameType::Ping:
        case FrameType::Pong:
            if (!exact(8)) return malformed("ping frame length");
            r.u64(f.opaque);
            break;
        case FrameType::Query: {
            std::uint8_t n = 0;
            if (!r.u8(n)) return malformed("query frame too short");
            if (n == 0) return malformed("empty service name");
            if (r.left() != n || !r.bytes(n, f.name)) return malformed("query frame length mismatch");
            break;
        }
        case FrameType::Hello:
        case FrameType::HelloReply:
        case FrameType::PunchOffer:
        case FrameType::PunchAnswer:
        case FrameType::PunchGo:
            f.payload = payload;
            f.payloadSize = length;
            break;
    }
    out = std::move(f);
    return {DecodeStatus::Ok, kHeaderSize + length, nullptr};
}

namespace {
void writeHeader(std::uint8_t* out, FrameType type, std::uint32_t streamId, std::size_t length) {
    out[0] = static_cast<std::uint8_t>(type);
    out[1] = 0;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(streamId >> (24 - 8 * i));
}
}  // namespace

void appendHeader(Bytes& out, FrameType type, std::uint32_t streamId, std::size_t length) {
    const std::size_t at = out.size();
    out.resize(at + kHeaderSize);
    writeHeader(out.data() + at, type, streamId, length);
}

void encodeOpen(Bytes& out, std::uint32_t streamId, std::uint32_t window, const std::string& service) {
    const std::size_t n = service.size() > kMaxServiceName ? kMaxServiceName : service.size();
    appendHeader(out, FrameType::Open, streamId, 5 + n);
    put32(out, window);
    put8(out, static_cast<std::uint8_t>(n));
    out.insert(out.end(), service.begin(), service.begin() + static_cast<std::ptrdiff_t>(n));
}

void encodeAccept(Bytes& out, std::uint32_t streamId, std::uint32_t window) {
    appendHeader(out, FrameType::Accept, streamId, 4);
    put32(out, window);
}

void encodeRefuse(Bytes& out, std::uint32_t streamId, Code code) {
    appendHeader(out, FrameType::Refuse, streamId, 2);
    put16(out, static_cast<std::uint16_t>(code));
}

std::size_t wholeFrames(const std::uint8_t* data, std::size_t n) {
    std::size_t at = 0;
    while (n - at >= kHeaderSize) {
        const std::size_t size = kHeaderSize + ((std::size_t(data[at + 2]) << 8) | data[at + 3]);
        if (n - at < size) break;
        at += size;
    }
    return at;
}

void encodeData(Bytes& out, std::uint32_t streamId, const void* data, std::size_t size) {
    appendHeader(out, FrameType::Data, streamId, size);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

void encodeDataHeader(std::uint8_t (&out)[kHeaderSize], std::uint32_t streamId, std::size_t size) {
    writeHeader(out, FrameType::Data, streamId, size);
}

void encodeWindow(Bytes& out, std::uint32_t streamId, std::uint32_t increment) {
    appendHeader(out, FrameType::Window, streamId, 4);
    put32(out, increment);
}

void encodeHalfClose(Bytes& out, std::uint32_t streamId) {
    appendHeader(out, FrameType::HalfClose, streamId, 0);
}

void encodeReset(Bytes& out, std::uint32_t streamId, Code code) {
    appendHeader(out, FrameType::Reset, streamId, 2);
    put16(out, static_cast<std::uint16_t>(code));
}

void encodePing(Bytes& out, std::uint64_t opaque) {
    appendHeader(out, FrameType::Ping, 0, 8);
    put64(out, opaque);
}

void encodePong(Bytes& out, std::uint64_t opaque) {
    appendHeader(out, FrameType::Pong, 0, 8);
    put64(out, opaque);
}

void encodeGoAway(Bytes& out, Code code) {
    appendHeader(out, FrameType::GoAway, 0, 2);
    put16(out, static_cast<std::uint16_t>(code));
}

void encodeQuery(Bytes& out, std::uint32_t queryId, const std::string& service) {
    const std::size_t n = service.size() > kMaxServiceName ? kMaxServiceName : service.size();
    appendHeader(out, FrameType::Query, queryId, 1 + n);
    put8(out, static_cast<std::uint8_t>(n));
    out.insert(out.end(), service.begin(), service.begin() + static_cast<std::ptrdiff_t>(n));
}

void encodeAnswer(Bytes& out, std::uint32_t queryId, Code code) {
    appendHeader(out, FrameType::Answer, queryId, 2);
    put16(out, static_cast<std::uint16_t>(code));
}

}  // namespace tandem::wire
