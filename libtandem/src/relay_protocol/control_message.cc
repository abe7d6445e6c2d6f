#include "relay_protocol/control_message.hpp"

#include "p2p/candidates.hpp"

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <vector>

#include "relay_protocol/host_port.hpp"

namespace tandem::relay {
namespace {

using nlohmann::json;

struct TypeEntry {
    MessageType type;
    const char* name;
};
constexpr TypeEntry kTypes[] = {
    {MessageType::Hello, "hello"},   {MessageType::Attach, "attach"}, {MessageType::Connect, "connect"},
    {MessageType::Open, "open"},     {MessageType::Accept, "accept"}, {MessageType::Standby, "standby"},
    {MessageType::Decline, "decline"}, {MessageType::Ok, "ok"},
    {MessageType::Refused, "refused"}, {MessageType::Ping, "ping"},   {MessageType::Pong, "pong"},
};

struct RefusalEntry {
    Refusal reason;
    const char* name;
};
constexpr RefusalEntry kRefusals[] = {
    {Refusal::ServerKeyRejected, "server-key-rejected"},
    {Refusal::DeviceNotAttached, "device-not-attached"},
    {Refusal::NotListed, "not-listed"},
    {Refusal::FingerprintMismatch, "fingerprint-mismatch"},
    {Refusal::Busy, "busy"},
    {Refusal::UnknownSplice, "unknown-splice"},
};

// The members each type carries besides "type".
std::vector<const char*> membersOf(MessageType type) {
    switch (type) {
        case MessageType::Hello: return {"nonce"};
        case MessageType::Attach:
        case MessageType::Standby: return {"productId", "deviceId"};
        case MessageType::Connect: return {"productId", "deviceId", "proof"};
        case MessageType::Open:
        case MessageType::Accept:
        case MessageType::Decline: return {"splice"};
        case MessageType::Refused: return {"reason"};
        case MessageType::Ok:
        case MessageType::Ping:
        case MessageType::Pong: return {};
    }
    return {};
}

// Members a type may carry or leave out.
std::vector<const char*> optionalMembersOf(MessageType type) {
    if (type == MessageType::Open) return {"relay", "client"};
    if (type == MessageType::Ok) return {"client", "observed", "splice"};
    return {};
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        if (extra > s.size() - i - 1) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

Parsed fail(std::string error) { return Parsed{std::nullopt, std::move(error)}; }

}  // namespace

bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool validClientAddress(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    std::error_code ec;
    asio::ip::make_address(std::string(text), ec);
    return !ec;
}

bool validId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdLength && id.find('\0') == std::string_view::npos &&
           validUtf8(id);
}

const char* typeName(MessageType type) {
    for (const auto& e : kTypes)
        if (e.type == type) return e.name;
    return "?";
}

const char* refusalName(Refusal reason) {
    for (const auto& e : kRefusals)
        if (e.reason == reason) return e.name;
    return "?";
}

Message helloMessage(std::string nonce) {
    Message m;
    m.type = MessageType::Hello;
    m.nonce = std::move(nonce);
    return m;
}
Message attachMessage(std::string productId, std::string deviceId) {
    Message m;
    m.type = MessageType::Attach;
    m.productId = std::move(productId);
    m.deviceId = std::move(deviceId);
    return m;
}
Message connectMessage(std::string productId, std::string deviceId, std::string proof) {
    Message m = attachMessage(std::move(productId), std::move(deviceId));
    m.type = MessageType::Connect;
    m.proof = std::move(proof);
    return m;
}
Message openMessage(std::string splice, std::string relay, std::string client) {
    Message m;
    m.type = MessageType::Open;
    m.splice = std::move(splice);
    m.relay = std::move(relay);
    m.client = std::move(client);
    return m;
}
Message acceptMessage(std::string splice) {
    Message m = openMessage(std::move(splice));
    m.type = MessageType::Accept;
    return m;
}
Message declineMessage(std::string splice) {
    Message m = openMessage(std::move(splice));
    m.type = MessageType::Decline;
    return m;
}
Message standbyMessage(std::string productId, std::string deviceId) {
    Message m = attachMessage(std::move(productId), std::move(deviceId));
    m.type = MessageType::Standby;
    return m;
}
Message okMessage(std::string client, std::string observed, std::string splice) {
    Message m;
    m.type = MessageType::Ok;
    m.client = std::move(client);
    m.observed = std::move(observed);
    m.splice = std::move(splice);
    return m;
}
Message refusedMessage(Refusal reason) {
    Message m;
    m.type = MessageType::Refused;
    m.reason = reason;
    return m;
}
Message pingMessage() { return Message{}; }
Message pongMessage() {
    Message m;
    m.type = MessageType::Pong;
    return m;
}

Parsed parseMessage(std::string_view body) {
    if (body.empty()) return fail("empty message");
    if (body.size() > kMaxFrame) return fail("message too long");
    json doc;
    try {
        doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    } catch (const std::exception&) {
        return fail("not JSON");
    }
    if (doc.is_discarded()) return fail("not JSON");
    if (!doc.is_object()) return fail("not a JSON object");
    auto typeIt = doc.find("type");
    if (typeIt == doc.end() || !typeIt->is_string()) return fail("missing or non-string \"type\"");
    const std::string& typeText = typeIt->get_ref<const std::string&>();
    const TypeEntry* entry = nullptr;
    for (const auto& e : kTypes)
        if (typeText == e.name) entry = &e;
    if (!entry) return fail("unknown message type");

    Message m;
    m.type = entry->type;
    const auto members = membersOf(m.type);
    const auto optional = optionalMembersOf(m.type);
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        bool known = it.key() == "type";
        for (const char* name : members) known = known || it.key() == name;
        for (const char* name : optional) known = known || it.key() == name;
        if (!known) return fail(std::string(entry->name) + ": unexpected member");
        if (it.key() != "type" && !it->is_string())
            return fail(std::string(entry->name) + ": \"" + it.key() + "\" is not a string");
    }
    for (const char* name : members)
        if (doc.find(name) == doc.end()) return fail(std::string(entry->name) + ": missing \"" + name + "\"");
    auto str = [&](const char* name) { return doc[name].get<std::string>(); };
    switch (m.type) {
        case MessageType::Hello:
            m.nonce = str("nonce");
            if (!isLowerHex(m.nonce, kNonceHexLength)) return fail("hello: bad nonce");
            break;
        case MessageType::Connect:
            m.proof = str("proof");
            if (!isLowerHex(m.proof, kProofHexLength)) return fail("connect: bad proof");
            [[fallthrough]];
        case MessageType::Attach:
        case MessageType::Standby:
            m.productId = str("productId");
            m.deviceId = str("deviceId");
            if (!validId(m.productId)) return fail(std::string(entry->name) + ": bad productId");
            if (!validId(m.deviceId)) return fail(std::string(entry->name) + ": bad deviceId");
            break;
        case MessageType::Open:
            if (doc.contains("relay")) {
                m.relay = str("relay");
                if (!parseHostPort(m.relay)) return fail("open: bad relay");
            }
            if (doc.contains("client")) {
                m.client = str("client");
                if (!validClientAddress(m.client)) return fail("open: bad client");
            }
            [[fallthrough]];
        case MessageType::Accept:
        case MessageType::Decline:
            m.splice = str("splice");
            if (!isLowerHex(m.splice, kSpliceHexLength)) return fail(std::string(entry->name) + ": bad splice");
            break;
        case MessageType::Refused: {
            const std::string reason = str("reason");
            const RefusalEntry* r = nullptr;
            for (const auto& e : kRefusals)
                if (reason == e.name) r = &e;
            if (!r) return fail("refused: unknown reason");
            m.reason = r->reason;
            break;
        }
        case MessageType::Ok:
            if (doc.contains("client")) {
                m.client = str("client");
                if (!validClientAddress(m.client)) return fail("ok: bad client");
            }
            if (doc.contains("observed")) {
                m.observed = str("observed");
                if (!p2p::parseObserved(m.observed)) return fail("ok: bad observed address");
            }
            if (doc.contains("splice")) {
                m.splice = str("splice");
                if (!isLowerHex(m.splice, kSpliceHexLength)) return fail("ok: bad splice");
            }
            break;
        case MessageType::Ping:
        case MessageType::Pong:
            break;
    }
    return Parsed{std::move(m), {}};
}

std::string encodeMessage(const Message& m) {
    json doc = json::object();
    doc["type"] = typeName(m.type);
    switch (m.type) {
        case MessageType::Hello: doc["nonce"] = m.nonce; break;
        case MessageType::Connect: doc["proof"] = m.proof; [[fallthrough]];
        case MessageType::Attach:
        case MessageType::Standby:
            doc["productId"] = m.productId;
            doc["deviceId"] = m.deviceId;
            break;
        case MessageType::Open:
            if (!m.relay.empty()) doc["relay"] = m.relay;
            if (!m.client.empty()) doc["client"] = m.client;
            [[fallthrough]];
        case MessageType::Accept:
        case MessageType::Decline: doc["splice"] = m.splice; break;
        case MessageType::Refused: doc["reason"] = refusalName(m.reason); break;
        case MessageType::Ok:
            if (!m.client.empty()) doc["client"] = m.client;
            if (!m.observed.empty()) doc["observed"] = m.observed;
            if (!m.splice.empty()) doc["splice"] = m.splice;
            break;
        case MessageType::Ping:
        case MessageType::Pong: break;
    }
    try {
        return doc.dump();
    } catch (const json::exception&) {
        return {};  // invalid UTF-8 in a field
    }
}

std::string encodeFrame(const Message& message) {
    std::string body = encodeMessage(message);
    if (body.empty() || body.size() > kMaxFrame) return {};
    std::string frame;
    frame.reserve(kFrameHeaderSize + body.size());
    frame.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(body.size() & 0xFF));
    frame += body;
    return frame;
}

std::size_t frameBodyLength(const unsigned char header[kFrameHeaderSize]) {
    std::size_t n = (static_cast<std::size_t>(header[0]) << 8) | header[1];
    return (n == 0 || n > kMaxFrame) ? 0 : n;
}

}  // namespace tandem::relay
