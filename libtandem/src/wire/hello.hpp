// The hello exchange of tandem/1, the first frame each way after the TLS
// handshake. The client names the device it wants (and carries the server
// connect token over the relay); the device accepts or refuses with a code.
//
// Hello payload:       u8 version, str product id, str device id, str token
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

struct ClientHello {
    std::uint8_t version = kVersion;
    std::string productId;  // empty: any (a direct candidate knows no ids)
    std::string deviceId;
    std::string token;      // empty: none
};

struct HelloReply {
    std::uint8_t version = kVersion;
    Code code = Code::Ok;
    std::string productId;
    std::string deviceId;
};

// Whole frames, header included. Strings longer than kMaxHelloString are refused
// by returning false and appending nothing.
bool encodeHello(Bytes& out, const ClientHello& hello);
bool encodeHelloReply(Bytes& out, const HelloReply& reply);

// From the payload of a Hello or HelloReply frame; nullopt when malformed.
std::optional<ClientHello> decodeHello(const std::uint8_t* payload, std::size_t size);
std::optional<HelloReply> decodeHelloReply(const std::uint8_t* payload, std::size_t size);

}  // namespace tandem::wire
