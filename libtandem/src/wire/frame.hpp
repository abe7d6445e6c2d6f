// The frames of tandem/1: pure encode and decode, no I/O.
//
// Header (8 bytes, big-endian): type u8, flags u8 (0), length u16, stream id u32.
// The payload follows; its length is at most kMaxPayload. Every decode checks
// every length against what it was given: a malformed frame is reported with
// a reason and never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/codes.hpp"

namespace tandem::wire {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 16384;
// The data a sender puts in one frame: with its header it fills a TLS record
// (16 KiB) exactly, so that a record carries whole frames.
inline constexpr std::size_t kRecordPayload = 16384 - kHeaderSize;
inline constexpr std::size_t kMaxServiceName = 255;
inline constexpr std::uint32_t kMaxWindow = 0x7fffffff;

enum class FrameType : std::uint8_t {
    Open = 1,        // stream: u32 initial window, u8 name length, service name
    Accept = 2,      // stream: u32 initial window
    Refuse = 3,      // stream: u16 code
    Data = 4,        // stream: 1..kMaxPayload bytes
    Window = 5,      // stream: u32 increment (> 0)
    HalfClose = 6,   // stream: empty
    Reset = 7,       // stream: u16 code
    Ping = 8,        // stream 0: 8 opaque bytes
    Pong = 9,        // stream 0: the 8 bytes of the ping
    GoAway = 10,     // stream 0: u16 code
    Query = 11,      // query id: u8 name length, service name
    Answer = 12,     // query id: u16 code (Ok or UnknownService)
    Hello = 13,      // stream 0: see hello.hpp
    HelloReply = 14, // stream 0: see hello.hpp
    PunchOffer = 15, // stream 0: see punch.hpp
    PunchAnswer = 16,// stream 0: see punch.hpp
    PunchGo = 17,    // stream 0: see punch.hpp
};

struct Frame {
    FrameType type = FrameType::Ping;
    std::uint32_t streamId = 0;
    std::uint32_t window = 0;     // Open, Accept: initial window; Window: increment
    std::uint16_t code = 0;       // Refuse, Reset, GoAway, Answer
    std::uint64_t opaque = 0;     // Ping, Pong
    std::string name;             // Open, Query
    // Data, Hello, HelloReply and the punch frames: a view into the decoder's input.
    const std::uint8_t* payload = nullptr;
    std::size_t payloadSize = 0;
};

enum class DecodeStatus { Ok, NeedMore, Malformed };

struct DecodeResult {
    DecodeStatus status = DecodeStatus::NeedMore;
    std::size_t consumed = 0;       // bytes of the frame when Ok
    const char* reason = nullptr;   // when Malformed
};

// Decodes the first frame of [data, data+size).
DecodeResult decodeFrame(const std::uint8_t* data, std::size_t size, Frame& out);

// Encoders append one whole frame to `out`.
using Bytes = std::vector<std::uint8_t>;
void appendHeader(Bytes& out, FrameType type, std::uint32_t streamId, std::size_t length);
void encodeOpen(Bytes& out, std::uint32_t streamId, std::uint32_t window, const std::string& service);
void encodeAccept(Bytes& out, std::uint32_t streamId, std::uint32_t window);
void encodeRefuse(Bytes& out, std::uint32_t streamId, Code code);
// `size` must be 1..kMaxPayload.
// How many of the first `n` bytes of encoded frames make whole frames.
std::size_t wholeFrames(const std::uint8_t* data, std::size_t n);
void encodeData(Bytes& out, std::uint32_t streamId, const void* data, std::size_t size);
// The header of that frame alone, for a payload sent from where it lies.
void encodeDataHeader(std::uint8_t (&out)[kHeaderSize], std::uint32_t streamId, std::size_t size);
void encodeWindow(Bytes& out, std::uint32_t streamId, std::uint32_t increment);
void encodeHalfClose(Bytes& out, std::uint32_t streamId);
void encodeReset(Bytes& out, std::uint32_t streamId, Code code);
void encodePing(Bytes& out, std::uint64_t opaque);
void encodePong(Bytes& out, std::uint64_t opaque);
void encodeGoAway(Bytes& out, Code code);
void encodeQuery(Bytes& out, std::uint32_t queryId, const std::string& service);
void encodeAnswer(Bytes& out, std::uint32_t queryId, Code code);

// A service name is 1..kMaxServiceName bytes.
bool validServiceName(const std::string& name);

}  // namespace tandem::wire
