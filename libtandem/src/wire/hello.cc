#include "wire/hello.hpp"

#include "wire/bytes.hpp"

namespace tandem::wire {

namespace {

bool fits(const std::string& s) { return s.size() <= kMaxHelloString; }
bool proofFits(const std::string& s) { return s.empty() || s.size() == kTokenProofSize; }

void putString(Bytes& out, const std::string& s) {
    put16(out, static_cast<std::uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

bool readString(Reader& r, std::string& s) {
    std::uint16_t n = 0;
    if (!r.u16(n) || n > kMaxHelloString) return false;
    return r.bytes(n, s);
}

}  // namespace

bool encodeHello(Bytes& out, const ClientHello& hello) {
    if (!fits(hello.productId) || !fits(hello.deviceId) || !proofFits(hello.proof)) return false;
    const std::size_t len = 1 + 6 + hello.productId.size() + hello.deviceId.size() + hello.proof.size();
    appendHeader(out, FrameType::Hello, 0, len);
    put8(out, hello.version);
    putString(out, hello.productId);
    putString(out, hello.deviceId);
    putString(out, hello.proof);
    return true;
}

bool encodeHelloReply(Bytes& out, const HelloReply& reply) {
    if (!fits(reply.productId) || !fits(reply.deviceId)) return false;
    const std::size_t len = 1 + 2 + 4 + reply.productId.size() + reply.deviceId.size();
    appendHeader(out, FrameType::HelloReply, 0, len);
    put8(out, reply.version);
    put16(out, static_cast<std::uint16_t>(reply.code));
    putString(out, reply.productId);
    putString(out, reply.deviceId);
    return true;
}

std::optional<ClientHello> decodeHello(const std::uint8_t* payload, std::size_t size) {
    Reader r(payload, size);
    ClientHello h;
    if (!r.u8(h.version)) return std::nullopt;
    // Another version's layout is not ours to read: the device answers it
    // with "unsupported version" from the version byte alone.
    if (h.version != kVersion) return h;
    if (!readString(r, h.productId) || !readString(r, h.deviceId) || !readString(r, h.proof) ||
        !proofFits(h.proof))
        return std::nullopt;
    if (r.left() != 0) return std::nullopt;
    return h;
}

std::optional<HelloReply> decodeHelloReply(const std::uint8_t* payload, std::size_t size) {
    Reader r(payload, size);
    HelloReply h;
    std::uint16_t code = 0;
    if (!r.u8(h.version) || h.version == 0 || !r.u16(code)) return std::nullopt;
    h.code = static_cast<Code>(code);
    if (!readString(r, h.productId) || !readString(r, h.deviceId)) return std::nullopt;
    if (r.left() != 0) return std::nullopt;
    return h;
}

}  // namespace tandem::wire
