// The relay's control messages, frames, server-key proofs and addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_protocol/control_message.hpp"
#include "relay_protocol/host_port.hpp"
#include "relay_protocol/proof.hpp"

namespace {

using namespace tandem::relay;

const std::string kHex64(64, 'a');
const std::string kHex32(32, 'b');

TEST(RelayMessage, EveryTypeSurvivesEncodeAndParse) {
    const std::vector<Message> messages = {
        helloMessage(kHex64),
        attachMessage("p", "d"),
        connectMessage("prod \xc3\xa9", "dev/1 \"quoted\"", kHex64),
        openMessage(kHex32),
        openMessage(kHex32, "127.0.0.82:5593"),
        openMessage(kHex32, "[::1]:5593"),
        openMessage(kHex32, {}, "127.0.0.7"),
        openMessage(kHex32, "127.0.0.82:5593", "2001:db8::7"),
        acceptMessage(kHex32),
        standbyMessage("p", "d"),
        declineMessage(kHex32),
        okMessage(),
        okMessage("192.0.2.1"),
        okMessage({}, "198.18.1.10:40000"),
        okMessage("192.0.2.1", "[2001:db8::7]:5593"),
        okMessage("192.0.2.1", "198.18.1.10:40000", kHex32),
        refusedMessage(Refusal::ServerKeyRejected),
        refusedMessage(Refusal::DeviceNotAttached),
        refusedMessage(Refusal::FingerprintMismatch),
        pingMessage(),
        pongMessage(),
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(typeName(m.type));
        const std::string frame = encodeFrame(m);
        ASSERT_GT(frame.size(), kFrameHeaderSize);
        const auto* header = reinterpret_cast<const unsigned char*>(frame.data());
        ASSERT_EQ(frame.size() - kFrameHeaderSize, frameBodyLength(header));
        Parsed p = parseMessage(std::string_view(frame).substr(kFrameHeaderSize));
        ASSERT_TRUE(p.message) << p.error;
        EXPECT_EQ(m.type, p.message->type);
        EXPECT_EQ(m.nonce, p.message->nonce);
        EXPECT_EQ(m.productId, p.message->productId);
        EXPECT_EQ(m.deviceId, p.message->deviceId);
        EXPECT_EQ(m.proof, p.message->proof);
        EXPECT_EQ(m.splice, p.message->splice);
        EXPECT_EQ(m.relay, p.message->relay);
        EXPECT_EQ(m.client, p.message->client);
        EXPECT_EQ(m.observed, p.message->observed);
        if (m.type == MessageType::Refused) {
            EXPECT_EQ(m.reason, p.message->reason);
        }
    }
}

TEST(RelayMessage, MalformedBodiesAreRefusedWithAReason) {
    const std::string longId(kMaxIdLength + 1, 'x');
    const std::vector<std::string> bad = {
        "",
        "{",
        "[]",
        "\"hello\"",
        "null",
        "{}",
        R"({"type":7})",
        R"({"type":"shout"})",
        R"({"type":"ping","extra":1})",
        R"({"type":"hello"})",
        R"({"type":"hello","nonce":"abc"})",
        R"({"type":"hello","nonce":")" + std::string(64, 'A') + R"("})",  // upper case
        R"({"type":"hello","nonce":")" + std::string(63, 'a') + "g" + R"("})",
        R"({"type":"attach","productId":"p"})",
        R"({"type":"attach","productId":"p","deviceId":5})",
        R"({"type":"attach","productId":"","deviceId":"d"})",
        R"({"type":"attach","productId":"p","deviceId":")" + longId + R"("})",
        R"({"type":"attach","productId":"p\u0000","deviceId":"d"})",
        R"({"type":"attach","productId":"p","deviceId":"d","proof":")" + kHex64 + R"("})",
        R"({"type":"connect","productId":"p","deviceId":"d"})",
        R"({"type":"connect","productId":"p","deviceId":"d","proof":")" + kHex32 + R"("})",
        R"({"type":"connect","productId":"p","deviceId":"d","proof":null})",
        R"({"type":"open","splice":")" + kHex64 + R"("})",
        R"({"type":"open","splice":")" + kHex32 + R"(","relay":"nowhere"})",
        R"({"type":"open","splice":")" + kHex32 + R"(","relay":"127.0.0.1:0"})",
        R"({"type":"open","splice":")" + kHex32 + R"(","relay":5593})",
        R"({"type":"open","relay":"127.0.0.1:5593"})",
        R"({"type":"accept","splice":")" + kHex32 + R"(","relay":"127.0.0.1:5593"})",  // only open names a relay
        R"({"type":"accept","splice":[]})",
        R"({"type":"accept","splice":")" + kHex32 + R"(","client":"127.0.0.1"})",  // only open and ok name a client
        R"({"type":"open","splice":")" + kHex32 + R"(","client":"client.example"})",  // an address, never a name
        R"({"type":"open","splice":")" + kHex32 + R"(","client":"127.0.0.1:5593"})",
        R"({"type":"open","splice":")" + kHex32 + R"(","client":""})",
        R"({"type":"ok","client":7})",
        R"({"type":"ok","client":"300.1.1.1"})",
        R"({"type":"ok","relay":"127.0.0.1:5593"})",
        R"({"type":"ok","observed":"198.18.1.10"})",
        R"({"type":"ok","observed":"relay.example:5593"})",
        R"({"type":"ok","observed":"198.18.1.10:0"})",
        R"({"type":"standby","productId":"p"})",
        R"({"type":"standby","productId":"p","deviceId":"d","splice":")" + kHex32 + R"("})",
        R"({"type":"decline","splice":"nothex"})",
        R"({"type":"ok","splice":"ABC"})",
        R"({"type":"decline","splice":")" + kHex32 + R"(","client":"127.0.0.7"})",
        R"({"type":"refused","reason":"because"})",
        R"({"type":"refused"})",
        "{\"type\":\"attach\",\"productId\":\"\xff\xfe\",\"deviceId\":\"d\"}",  // not UTF-8
        std::string(kMaxFrame + 1, ' '),
    };
    for (const auto& body : bad) {
        SCOPED_TRACE(body.substr(0, 80));
        Parsed p = parseMessage(body);
        EXPECT_FALSE(p.message);
        EXPECT_FALSE(p.error.empty());
    }
}

TEST(RelayMessage, AnOpenWithoutARelayIsTheOneEveryDeviceKnows) {
    EXPECT_EQ(R"({"splice":")" + kHex32 + R"(","type":"open"})", encodeMessage(openMessage(kHex32)));
    Parsed p = parseMessage(R"({"type":"open","splice":")" + kHex32 + R"("})");
    ASSERT_TRUE(p.message) << p.error;
    EXPECT_TRUE(p.message->relay.empty());
}

// A device of version 2 refuses members it does not know: what the relay
// says to it must be exactly what it said before.
TEST(RelayMessage, WithoutAClientOpenAndOkAreWhatVersion2Knows) {
    EXPECT_EQ(R"({"type":"ok"})", encodeMessage(okMessage()));
    EXPECT_EQ(R"({"splice":")" + kHex32 + R"(","type":"open"})", encodeMessage(openMessage(kHex32, {}, {})));
    EXPECT_EQ(R"({"client":"::1","splice":")" + kHex32 + R"(","type":"open"})",
              encodeMessage(openMessage(kHex32, {}, "::1")));
}

TEST(RelayMessage, ErrorsNeverEchoTheInput) {
    Parsed p = parseMessage(R"({"type":"connect","productId":"p","deviceId":"d","proof":"SECRET-PROOF"})");
    ASSERT_FALSE(p.message);
    EXPECT_EQ(std::string::npos, p.error.find("SECRET"));
}

TEST(RelayMessage, FrameLengthsOutOfBoundsAreZero) {
    const unsigned char empty[2] = {0, 0};
    const unsigned char one[2] = {0, 1};
    const unsigned char max[2] = {static_cast<unsigned char>(kMaxFrame >> 8), static_cast<unsigned char>(kMaxFrame & 0xFF)};
    const unsigned char over[2] = {static_cast<unsigned char>((kMaxFrame + 1) >> 8),
                                   static_cast<unsigned char>((kMaxFrame + 1) & 0xFF)};
    const unsigned char huge[2] = {0xFF, 0xFF};
    EXPECT_EQ(0u, frameBodyLength(empty));
    EXPECT_EQ(1u, frameBodyLength(one));
    EXPECT_EQ(kMaxFrame, frameBodyLength(max));
    EXPECT_EQ(0u, frameBodyLength(over));
    EXPECT_EQ(0u, frameBodyLength(huge));
}

TEST(RelayMessage, UnencodableFieldsGiveNoFrame) {
    EXPECT_TRUE(encodeFrame(attachMessage("\xff", "d")).empty());
    EXPECT_TRUE(encodeFrame(attachMessage("p", std::string(kMaxFrame, 'x'))).empty());
}

TEST(ServerKeyProof, BindsKeyNonceProductAndDevice) {
    const std::string nonce(64, '1'), other(64, '2');
    const std::string proof = serverKeyProof("key", nonce, "p", "d");
    ASSERT_TRUE(isLowerHex(proof, kProofHexLength));
    EXPECT_EQ(proof, serverKeyProof("key", nonce, "p", "d"));
    EXPECT_TRUE(proofMatches("key", nonce, "p", "d", proof));
    EXPECT_FALSE(proofMatches("key2", nonce, "p", "d", proof));
    EXPECT_FALSE(proofMatches("key", other, "p", "d", proof));
    EXPECT_FALSE(proofMatches("key", nonce, "q", "d", proof));
    EXPECT_FALSE(proofMatches("key", nonce, "p", "e", proof));
    // Moving a byte from one field to the next is another input.
    EXPECT_NE(serverKeyProof("key", nonce, "ab", "c"), serverKeyProof("key", nonce, "a", "bc"));
    EXPECT_EQ(std::string::npos, proof.find("key"));
}

TEST(ServerKeyProof, MalformedProofsNeverMatch) {
    const std::string nonce(64, '1');
    std::string proof = serverKeyProof("key", nonce, "p", "d");
    std::string upper = proof;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& bad : {std::string(), proof.substr(0, 63), proof + "0", upper,
                                   std::string(64, 'z')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(proofMatches("key", nonce, "p", "d", bad));
    }
}

TEST(ServerKeyProof, RandomHexIsFreshEachTime) {
    const std::string a = randomHex(16), b = randomHex(16);
    EXPECT_TRUE(isLowerHex(a, 32));
    EXPECT_NE(a, b);
}

TEST(RelayAddress, HostAndPortForms) {
    struct Case {
        const char* text;
        bool allowZero;
        const char* host;  // null: refused
        unsigned port;
    };
    const Case cases[] = {
        {"127.0.0.1:5593", false, "127.0.0.1", 5593},
        {"relay.example:1", false, "relay.example", 1},
        {"[::1]:65535", false, "::1", 65535},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"0.0.0.0:0", false, nullptr, 0},
        {"127.0.0.1", false, nullptr, 0},
        {"127.0.0.1:", false, nullptr, 0},
        {":5593", false, nullptr, 0},
        {"127.0.0.1:65536", false, nullptr, 0},
        {"127.0.0.1:12a", false, nullptr, 0},
        {"127.0.0.1:+80", false, nullptr, 0},
        {"::1:5593", false, nullptr, 0},
        {"[::1]5593", false, nullptr, 0},
        {"[::1", false, nullptr, 0},
        {"host name:80", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto hp = parseHostPort(c.text, c.allowZero);
        if (!c.host) {
            EXPECT_FALSE(hp);
            continue;
        }
        ASSERT_TRUE(hp);
        EXPECT_EQ(c.host, hp->host);
        EXPECT_EQ(c.port, hp->port);
    }
}

}  // namespace
