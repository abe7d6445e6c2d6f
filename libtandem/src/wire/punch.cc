#include "wire/punch.hpp"

#include "wire/bytes.hpp"

namespace tandem::wire {

namespace {

bool encodable(const std::vector<asio::ip::tcp::endpoint>& list) {
    if (list.size() > kMaxPunchCandidates) return false;
    for (const auto& e : list)
        if (e.port() == 0) return false;
    return true;
}

std::size_t candidatesSize(const std::vector<asio::ip::tcp::endpoint>& list) {
    std::size_t n = 1;
    for (const auto& e : list) n += 1 + (e.address().is_v6() ? 16 : 4) + 2;
    return n;
}

void putCandidates(Bytes& out, const std::vector<asio::ip::tcp::endpoint>& list) {
    put8(out, static_cast<std::uint8_t>(list.size()));
    for (const auto& e : list) {
        if (e.address().is_v6()) {
            put8(out, 6);
            const auto b = e.address().to_v6().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            put8(out, 4);
            const auto b = e.address().to_v4().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        put16(out, e.port());
    }
}

bool readCandidates(Reader& r, std::vector<asio::ip::tcp::endpoint>& list) {
    std::uint8_t count = 0;
    if (!r.u8(count) || count > kMaxPunchCandidates) return false;
    for (std::uint8_t i = 0; i < count; ++i) {
        std::uint8_t family = 0;
        std::string bytes;
        std::uint16_t port = 0;
        if (!r.u8(family) || (family != 4 && family != 6)) return false;
        if (!r.bytes(family == 4 ? 4 : 16, bytes) || !r.u16(port) || port == 0) return false;
        asio::ip::address address;
        if (family == 4) {
            asio::ip::address_v4::bytes_type b;
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(b.data()));
            address = asio::ip::address_v4(b);
        } else {
            asio::ip::address_v6::bytes_type b;
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(b.data()));
            address = asio::ip::address_v6(b);
        }
        list.emplace_back(address, port);
    }
    return true;
}

}  // namespace

bool encodePunchOffer(Bytes& out, const PunchOffer& offer) {
    if (!encodable(offer.candidates)) return false;
    appendHeader(out, FrameType::PunchOffer, 0, 1 + candidatesSize(offer.candidates));
    put8(out, offer.attempt);
    putCandidates(out, offer.candidates);
    return true;
}

bool encodePunchAnswer(Bytes& out, const PunchAnswer& answer) {
    if (!encodable(answer.candidates)) return false;
    appendHeader(out, FrameType::PunchAnswer, 0, 3 + candidatesSize(answer.candidates));
    put8(out, answer.attempt);
    put16(out, static_cast<std::uint16_t>(answer.code));
    putCandidates(out, answer.candidates);
    return true;
}

void encodePunchGo(Bytes& out, std::uint8_t attempt) {
    appendHeader(out, FrameType::PunchGo, 0, 1);
    put8(out, attempt);
}

std::optional<PunchOffer> decodePunchOffer(const std::uint8_t* payload, std::size_t size) {
    Reader r(payload, size);
    PunchOffer o;
    if (!r.u8(o.attempt) || !readCandidates(r, o.candidates) || r.left() != 0) return std::nullopt;
    return o;
}

std::optional<PunchAnswer> decodePunchAnswer(const std::uint8_t* payload, std::size_t size) {
    Reader r(payload, size);
    PunchAnswer a;
    std::uint16_t code = 0;
    if (!r.u8(a.attempt) || !r.u16(code) || !readCandidates(r, a.candidates) || r.left() != 0) return std::nullopt;
    a.code = static_cast<Code>(code);
    return a;
}

std::optional<std::uint8_t> decodePunchGo(const std::uint8_t* payload, std::size_t size) {
    if (size != 1 || !payload) return std::nullopt;
    return payload[0];
}

}  // namespace tandem::wire
