// The hello exchange of tandem/1, the first frame each way after the TLS
// handshake. The client names the device it wants (and, over the relay,
// proves that it holds a server connect token: tls/token_proof.hpp); the
// device accepts or refuses with a code.
//
// Hello payload:       u8 version, str product id, str device id, str proof
// Hello-reply payload: u8 version, u16 code, str product id, str device id
// where str is a u16 length and that many bytes, at most kMaxHelloString.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/codes.hpp"
#include "wire/frame.hpp"

namespace tandem::wire {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kMaxHelloString = 1024;
// A token proof is an HMAC-SHA256; the proof string is empty or exactly this long.
inline constexpr std::size_t kTokenProofSize = 32;

struct ClientHello {
    std::uint8_t version = kVersion;
    std::string productId;  // empty: any (a direct candidate knows no ids)
    std::string deviceId;
    std::string proof;      // empty: none; else kTokenProofSize raw bytes
};

struct HelloReply {
    std::uint8_t version = kVersion;
    Code code = Code::Ok;
    std::string productId;
    std::string deviceId;
};

// Whole frames, header included. Strings longer than kMaxHelloString, and a
// proof that is neither empty nor kTokenProofSize bytes, are refused by
// returning false and appending nothing.
bool encodeHello(Bytes& out, const ClientHello& hello);
bool encodeHelloReply(Bytes& out, const HelloReply& reply);

// From the payload of a Hello or HelloReply frame; nullopt when malformed.
std::optional<ClientHello> decodeHello(const std::uint8_t* payload, std::size_t size);
std::optional<HelloReply> decodeHelloReply(const std::uint8_t* payload, std::size_t size);

}  // namespace tandem::wire
