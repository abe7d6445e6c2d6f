// The relay's control messages. Every connection to the relay starts with
// TLS (ALPN "tandem-relay/3"), then the relay's hello; then the peer says
// what it is (a device attaching, a client connecting, a device accepting a
// splice) and gets ok or refused. After an ok on a client or accept
// connection the relay's TLS is over: the relay stops parsing and splices
// the TCP bytes that follow, which are the client-device TLS.
//
// A frame is a 2-byte big-endian length (1..kMaxFrame) followed by that many
// bytes of one JSON object with a "type" member and exactly the members of
// that type. The parser is pure and total: any input gives a message or an
// error text, never an exception.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandem::relay {

// After "ok" the legs carry the client-device TLS outside the relay's TLS;
// between the relay and a device, "open" names the client's address and data
// connections may wait as spares ("standby"). The only version spoken: an
// older one bound a client's proof to the nonce alone, which a man in the
// middle could forward, so offering it would let him choose it.
inline constexpr const char* kAlpn = "tandem-relay/3";
inline constexpr std::size_t kFrameHeaderSize = 2;
inline constexpr std::size_t kMaxFrame = 4096;
inline constexpr std::size_t kMaxIdLength = 255;
inline constexpr std::size_t kNonceHexLength = 64;   // 32 random bytes
inline constexpr std::size_t kProofHexLength = 64;   // HMAC-SHA256
inline constexpr std::size_t kSpliceHexLength = 32;  // 16 random bytes

enum class MessageType {
    Hello,    // relay -> any: nonce
    Attach,   // device -> relay: productId, deviceId (identity: its TLS certificate)
    Connect,  // client -> relay: productId, deviceId, proof
    Open,     // relay -> attached device: splice, and optionally the relay to open it at
    Accept,   // device -> relay on a new connection: splice
    Standby,  // device -> relay on a new connection, version 3: productId, deviceId; held for the next client
    Decline,  // attached device -> relay: splice; it opens none for that client, whose proofs keep failing
    Ok,       // relay -> device or client
    Refused,  // relay -> device or client: reason
    Ping,
    Pong,
};

enum class Refusal {
    ServerKeyRejected,   // no accepted server key of the product matches the proof
    DeviceNotAttached,   // the device is not attached (or did not answer in time)
    NotListed,           // attach: the device is not in the relay's list
    FingerprintMismatch, // attach: listed with another fingerprint
    Busy,                // a bound of the relay is reached
    UnknownSplice,       // accept: no such pending splice for this device
};

struct Message {
    MessageType type = MessageType::Ping;
    std::string nonce;      // Hello
    std::string productId;  // Attach, Connect
    std::string deviceId;   // Attach, Connect
    std::string proof;      // Connect
    std::string splice;     // Open, Accept, Decline, and Ok on a standby connection (for a decline)
    std::string relay;      // Open: HOST:PORT of the relay that holds the client; empty: this relay
    std::string client;     // Open, and Ok on a standby connection: the client's IP address; empty: not told
    std::string observed;   // Ok: "IP:PORT" the relay sees this connection come from, for going direct
    Refusal reason = Refusal::Busy;  // Refused
};

Message helloMessage(std::string nonce);
Message attachMessage(std::string productId, std::string deviceId);
Message connectMessage(std::string productId, std::string deviceId, std::string proof);
Message openMessage(std::string splice, std::string relay = {}, std::string client = {});
Message acceptMessage(std::string splice);
Message standbyMessage(std::string productId, std::string deviceId);
Message declineMessage(std::string splice);
// `observed`: "IP:PORT" of the connection the ok goes on, as the relay sees it.
Message okMessage(std::string client = {}, std::string observed = {}, std::string splice = {});
Message refusedMessage(Refusal reason);
Message pingMessage();
Message pongMessage();

const char* typeName(MessageType type);
const char* refusalName(Refusal reason);

struct Parsed {
    std::optional<Message> message;
    std::string error;  // set when message is empty; never echoes the input
};
Parsed parseMessage(std::string_view body);

// The JSON body; empty when a field cannot be encoded (e.g. invalid UTF-8).
std::string encodeMessage(const Message& message);
// Header and body, ready to write; empty when the message cannot be encoded
// or does not fit in a frame.
std::string encodeFrame(const Message& message);
// The body length a header announces; 0 when it is out of bounds.
std::size_t frameBodyLength(const unsigned char header[kFrameHeaderSize]);

// A product or device id the relay can carry: 1..kMaxIdLength bytes of valid UTF-8.
bool validId(std::string_view id);
bool isLowerHex(std::string_view text, std::size_t length);
// An IPv4 or IPv6 address in its usual text form, as the relay names a client.
bool validClientAddress(std::string_view text);

}  // namespace tandem::relay
