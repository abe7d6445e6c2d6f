/*
 * Tests the wire format in both directions: encoders append frames to a byte buffer, and the
 * decoders must give the same fields back or refuse the bytes with a status. Frames are read at
 * two levels, by a call that takes one frame from the front of a buffer and by a reader that
 * accepts a stream in pieces and hands whole frames to a callback. A hello is decoded in two
 * steps, first the frame and then its payload, so its tests pass the frame's payload on to a
 * second decoder. Valid input is built with the encoders and malformed input mostly byte by byte,
 * because the encoders would not produce it. The tests share two small helpers and no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "wire/frame.hpp"
#include "wire/frame_reader.hpp"
#include "wire/hello.hpp"

namespace {

using namespace tandem::wire;

using tandem::wire::Bytes;
using tandem::wire::Code;
using tandem::wire::DecodeStatus;
using tandem::wire::Frame;
using tandem::wire::FrameType;

// Decodes a buffer that must hold exactly one frame, so bytes left over fail the size check. The
// checks are EXPECTs, which do not stop the test: after a failure the caller still gets whatever f
// holds. Callers keep b alive while they read the payload of the result.
Frame decodeOne(const Bytes& b) {
    Frame f;
    auto r = tandem::wire::decodeFrame(b.data(), b.size(), f);
    // The reason may be null, and streaming a null char pointer is undefined, hence the fallback
    // to an empty string.
    EXPECT_EQ(DecodeStatus::Ok, r.status) << (r.reason ? r.reason : "");
    EXPECT_EQ(b.size(), r.consumed);
    return f;
}

TEST(WireFrame, EveryTypeRoundTrips) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> encode;
        std::function<void(const Frame&)> check;
    };
    // Declared before the table because the "data max" lambdas capture it by reference and run
    // later, in the loop below.
    const std::string payload(tandem::wire::kMaxPayload, 'x');
    std::vector<Case> cases = {
        {"open", [](Bytes& b) { encodeOpen(b, 7, 1u << 20, "http"); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Open, f.type);
             EXPECT_EQ(7u, f.streamId);
             EXPECT_EQ(1u << 20, f.window);
             EXPECT_EQ("http", f.name);
         }},
        {"accept", [](Bytes& b) { encodeAccept(b, 0xfffffffe, 65536); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Accept, f.type);
             // An id with its top bit set must come back as an unsigned 32-bit value, neither
             // masked nor sign-changed.
             EXPECT_EQ(0xfffffffeu, f.streamId);
             EXPECT_EQ(65536u, f.window);
         }},
        {"refuse", [](Bytes& b) { encodeRefuse(b, 3, Code::UnknownService); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Refuse, f.type);
             EXPECT_EQ(static_cast<uint16_t>(Code::UnknownService), f.code);
         }},
        {"data max", [&](Bytes& b) { encodeData(b, 9, payload.data(), payload.size()); },
         [&](const Frame& f) {
             EXPECT_EQ(FrameType::Data, f.type);
             // ASSERT rather than EXPECT, since memcmp below would read beyond the expected string
             // if the decoded size were larger. Inside a lambda it returns from the lambda only,
             // and the loop goes on with the next case.
             ASSERT_EQ(payload.size(), f.payloadSize);
             EXPECT_EQ(0, std::memcmp(payload.data(), f.payload, f.payloadSize));
         }},
        {"window", [](Bytes& b) { encodeWindow(b, 5, tandem::wire::kMaxWindow); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Window, f.type);
             EXPECT_EQ(tandem::wire::kMaxWindow, f.window);
         }},
        {"half close", [](Bytes& b) { encodeHalfClose(b, 11); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::HalfClose, f.type);
             EXPECT_EQ(11u, f.streamId);
         }},
        {"reset", [](Bytes& b) { encodeReset(b, 13, Code::Closed); },
         [](const Frame& f) { EXPECT_EQ(static_cast<uint16_t>(Code::Closed), f.code); }},
        {"ping", [](Bytes& b) { encodePing(b, 0x0102030405060708ull); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Ping, f.type);
             // All eight bytes differ, so a byte lost or moved by one side alone changes the
             // value.
             EXPECT_EQ(0x0102030405060708ull, f.opaque);
         }},
        {"pong", [](Bytes& b) { encodePong(b, ~0ull); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Pong, f.type);
             EXPECT_EQ(~0ull, f.opaque);
         }},
        {"goaway", [](Bytes& b) { encodeGoAway(b, Code::ShuttingDown); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::GoAway, f.type);
             // encodeGoAway takes no stream id; the frame goes out on id 0, and the table of
             // malformed frames shows any other id, such as 3, being refused.
             EXPECT_EQ(0u, f.streamId);
             EXPECT_EQ(static_cast<uint16_t>(Code::ShuttingDown), f.code);
         }},
        {"query", [](Bytes& b) { encodeQuery(b, 2, std::string(255, 's')); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Query, f.type);
             // A name's length travels in one byte, so 255 is the longest that can be expressed.
             EXPECT_EQ(std::string(255, 's'), f.name);
         }},
        {"answer", [](Bytes& b) { encodeAnswer(b, 2, Code::Ok); },
         [](const Frame& f) {
             EXPECT_EQ(FrameType::Answer, f.type);
             EXPECT_EQ(0, f.code);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        c.encode(b);
        c.check(decodeOne(b));
    }
}

TEST(WireFrame, PartialInputNeedsMoreAndBackToBackFramesSplit) {
    Bytes b;
    encodeOpen(b, 1, 1000, "ssh");
    const size_t first = b.size();
    encodeData(b, 1, "hello", 5);
    // The open frame is 16 bytes: 8 of header, 4 of window, 1 of name length and 3 of name. Each
    // shorter prefix, the empty one included, must ask for more and not count as malformed, or a
    // frame split by the network would end the connection.
    for (size_t n = 0; n < first; ++n) {
        Frame f;
        EXPECT_EQ(DecodeStatus::NeedMore, tandem::wire::decodeFrame(b.data(), n, f).status) << n;
    }
    Frame f;
    auto r = tandem::wire::decodeFrame(b.data(), b.size(), f);
    ASSERT_EQ(DecodeStatus::Ok, r.status);
    // Only the first frame's bytes may be reported, although the buffer holds a second; the next
    // decode starts at this offset.
    EXPECT_EQ(first, r.consumed);
    r = tandem::wire::decodeFrame(b.data() + first, b.size() - first, f);
    ASSERT_EQ(DecodeStatus::Ok, r.status);
    EXPECT_EQ(FrameType::Data, f.type);
    EXPECT_EQ("hello", std::string(reinterpret_cast<const char*>(f.payload), f.payloadSize));
}

// Takes ints so that numbers and characters can stand in one list; each value is cut to its low
// eight bits.
Bytes raw(std::initializer_list<int> bytes) {
    Bytes b;
    for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
    return b;
}

// Whatever the pieces the stream comes in, the reader gives the same frames,
// and a malformed one stops it with its reason.
// Where a TLS record may end: after whole frames only.
TEST(WireFrame, WholeFramesEndOnlyAtFrameEnds) {
    Bytes out;
    // With the 8-byte header the frame comes to 16384 bytes, so the payload here is 16376, which
    // is less than the largest payload a frame may carry.
    const std::vector<std::uint8_t> full(kRecordPayload, 0x5a);
    encodeData(out, 1, "abc", 3);                         // 11 bytes
    encodeWindow(out, 1, 100);                            // 12 bytes, ends at 23
    encodeData(out, 3, full.data(), full.size());         // a whole record's worth, ends at 23 + 16384
    ASSERT_EQ(23u + 16384u, out.size());
    // n is how many bytes are on hand and whole is how many of them form complete frames. With 22
    // bytes the window frame lacks its last one, so the answer stays at 11; with 30 the third
    // frame has only 7 of its 8 header bytes, so it stays at 23.
    const struct {
        std::size_t n, whole;
    } cases[] = {
        {0, 0}, {7, 0}, {11, 11}, {15, 11}, {22, 11}, {23, 23}, {30, 23}, {16384, 23}, {out.size() - 1, 23},
        {out.size(), out.size()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.whole, wholeFrames(out.data(), c.n)) << "of " << c.n << " bytes";
    // One full data frame is exactly one record's plaintext.
    EXPECT_EQ(16384u, wholeFrames(out.data() + 23, 16384));
}

TEST(WireFrameReader, PiecesOfEverySizeGiveTheSameFrames) {
    Bytes b;
    encodeOpen(b, 1, 1000, "ssh");
    std::vector<std::uint8_t> big(tandem::wire::kMaxPayload, 7);
    encodeData(b, 1, big.data(), big.size());
    encodeData(b, 1, "hello", 5);
    encodePing(b, 42);
    // Sizes 7, 8 and 9 cut just before, at and just after the end of a header; 1 splits every
    // field, and the full size delivers all frames in one call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{4096}, b.size()}) {
        SCOPED_TRACE(piece);
        tandem::wire::FrameReader reader;
        std::vector<std::string> seen;
        for (size_t off = 0; off < b.size(); off += piece) {
            // The last piece is usually shorter, and min keeps the feed inside the buffer. Each
            // frame is turned into a string within the callback, so nothing here relies on the
            // payload pointer after it returns.
            const char* bad = reader.feed(b.data() + off, std::min(piece, b.size() - off), [&](const Frame& f) {
                seen.push_back(std::to_string(int(f.type)) + ":" + std::to_string(f.payloadSize) +
                               (f.type == FrameType::Data ? ":" + std::to_string(f.payload[0]) : ""));
                return true;
            });
            ASSERT_EQ(nullptr, bad);
        }
        // Each entry is type, payload size and, for data, the first payload byte: 104 is the 'h'
        // of "hello". Open and ping show size 0 although they carry bytes on the wire, because
        // their contents come back in fields of their own.
        EXPECT_EQ((std::vector<std::string>{"1:0", "4:16384:7", "4:5:104", "8:0"}), seen);
        // Nothing of a partial frame may remain buffered once the stream ends on a frame boundary.
        EXPECT_EQ(0u, reader.pending());
    }
    // A false from the callback drops the rest; a bad header ends with its reason.
    tandem::wire::FrameReader reader;
    int calls = 0;
    // The callback returns true at the first frame and false at the second, so the other two of
    // the four are not delivered. Stopping this way is no error: the result is still null.
    EXPECT_EQ(nullptr, reader.feed(b.data(), b.size(), [&](const Frame&) { return ++calls < 2; }));
    EXPECT_EQ(2, calls);
    Bytes bad = raw({99, 0, 0, 0, 0, 0, 0, 0});
    tandem::wire::FrameReader broken;
    // Three bytes of header must give no verdict, and the same reader must remember them so that
    // the next five complete the header and bring the reason. If the first call already reports
    // something, the literal "fed too early" makes the comparison fail.
    EXPECT_STREQ("unknown frame type", broken.feed(bad.data(), 3, [](const Frame&) { return true; }) == nullptr
                                           ? broken.feed(bad.data() + 3, 5, [](const Frame&) { return true; })
                                           : "fed too early");
}

// One table of what a peer might send wrong, frames and hellos alike.
TEST(WireFrame, MalformedFramesAreRefusedWithAReason) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each row starts with the header: type, flags, a two-byte length and a four-byte stream id,
    // high byte first. Most rows break one rule of an otherwise well-formed frame; "flags set" is
    // a proper ping but for its second byte. In "payload longer than the bound" the length is
    // 0x4001, or 16385, and no payload follows: it must be refused from the header alone, not
    // answered with a request for more. In "open name length past the payload" the name claims 9
    // bytes where one is left.
    std::vector<Case> cases = {
        {"type 0", raw({0, 0, 0, 0, 0, 0, 0, 0})},
        {"type beyond the last", raw({18, 0, 0, 0, 0, 0, 0, 0})},
        {"punch go on a stream", raw({17, 0, 0, 1, 0, 0, 0, 1, 1})},
        {"flags set", raw({8, 1, 0, 8, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"payload longer than the bound", raw({4, 0, 0x40, 0x01, 0, 0, 0, 1})},
        {"data on stream 0", raw({4, 0, 0, 1, 0, 0, 0, 0, 'x'})},
        {"empty data", raw({4, 0, 0, 0, 0, 0, 0, 1})},
        {"ping on a stream", raw({8, 0, 0, 8, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"short ping", raw({8, 0, 0, 4, 0, 0, 0, 0, 1, 2, 3, 4})},
        {"window increment 0", raw({5, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"window increment over 2^31-1", raw({5, 0, 0, 4, 0, 0, 0, 1, 0x80, 0, 0, 0})},
        {"accept window over 2^31-1", raw({2, 0, 0, 4, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff})},
        {"accept too long", raw({2, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1, 0})},
        {"open name length past the payload", raw({1, 0, 0, 6, 0, 0, 0, 1, 0, 0, 1, 0, 9, 'a'})},
        {"open name shorter than the payload", raw({1, 0, 0, 7, 0, 0, 0, 1, 0, 0, 1, 0, 1, 'a', 'b'})},
        {"open empty name", raw({1, 0, 0, 5, 0, 0, 0, 1, 0, 0, 1, 0, 0})},
        {"open without a name length", raw({1, 0, 0, 4, 0, 0, 0, 1, 0, 0, 1, 0})},
        {"query empty name", raw({11, 0, 0, 1, 0, 0, 0, 1, 0})},
        {"query on id 0", raw({11, 0, 0, 2, 0, 0, 0, 0, 1, 'a'})},
        {"refuse with 3 bytes", raw({3, 0, 0, 3, 0, 0, 0, 1, 0, 5, 0})},
        {"goaway with a stream id", raw({10, 0, 0, 2, 0, 0, 0, 3, 0, 7})},
        {"half close with a payload", raw({6, 0, 0, 1, 0, 0, 0, 1, 0})},
        {"hello on a stream", raw({13, 0, 0, 0, 0, 0, 0, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        auto r = tandem::wire::decodeFrame(c.bytes.data(), c.bytes.size(), f);
        EXPECT_EQ(DecodeStatus::Malformed, r.status);
        EXPECT_NE(nullptr, r.reason);
    }
}

TEST(WireHello, RoundTripsAndRefusesMalformedPayloads) {
    // The longest ids and a proof: both strings at their bound, the proof at its only size.
    for (const std::string& proof : {std::string(), std::string(kTokenProofSize, '\xa5')}) {
        SCOPED_TRACE(proof.size());
        tandem::wire::ClientHello h;
        // 1024 is the largest length accepted; the refusals below try 1025.
        h.productId = std::string(1024, 'p');
        h.deviceId = "de-\xc3\xa9";
        h.proof = proof;
        Bytes b;
        ASSERT_TRUE(encodeHello(b, h));
        Frame f = decodeOne(b);
        ASSERT_EQ(FrameType::Hello, f.type);
        auto back = tandem::wire::decodeHello(f.payload, f.payloadSize);
        // Stops the test here on failure, since the lines below dereference the result.
        ASSERT_TRUE(back);
        EXPECT_EQ(h.productId, back->productId);
        EXPECT_EQ(h.deviceId, back->deviceId);
        EXPECT_EQ(h.proof, back->proof);
    }

    tandem::wire::HelloReply rep{1, Code::DeviceBusy, "p", "d"};
    Bytes rb;
    ASSERT_TRUE(encodeHelloReply(rb, rep));
    Frame f = decodeOne(rb);
    auto rback = tandem::wire::decodeHelloReply(f.payload, f.payloadSize);
    ASSERT_TRUE(rback);
    EXPECT_EQ(Code::DeviceBusy, rback->code);
    EXPECT_EQ("d", rback->deviceId);

    // What the encoder refuses it leaves no trace of.
    struct Refused {
        const char* name;
        tandem::wire::ClientHello hello;
    };
    // The initializers give version, product id, device id and proof, in that order. A proof is
    // either absent or exactly kTokenProofSize bytes long.
    const std::vector<Refused> refused = {
        {"product id over the bound", {1, std::string(1025, 'p'), "d", ""}},
        {"proof one byte short", {1, "p", "d", std::string(kTokenProofSize - 1, 'x')}},
        {"proof one byte long", {1, "p", "d", std::string(kTokenProofSize + 1, 'x')}},
        {"a token where the proof goes", {1, "p", "d", "secret-token"}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Bytes none;
        EXPECT_FALSE(encodeHello(none, c.hello));
        EXPECT_TRUE(none.empty());
    }

    // A hello payload with a proof string of `n` bytes.
    auto withProof = [](std::size_t n) {
        // The payload is a version byte followed by product id, device id and proof, each behind a
        // two-byte length. The high byte of the proof's length is fixed at 0, so n must stay below
        // 256 for the prefix to match the bytes appended.
        Bytes b = raw({1, 0, 1, 'p', 0, 1, 'd', 0, static_cast<int>(n)});
        b.insert(b.end(), n, 0x5a);
        return b;
    };
    const Bytes good = withProof(kTokenProofSize);
    // Shows that the helper's layout is valid, so the proof cases below are refused for their size
    // and not for some other flaw.
    ASSERT_TRUE(tandem::wire::decodeHello(good.data(), good.size()));

    struct Case {
        const char* name;
        Bytes payload;
        bool reply;
    };
    // In "string over the bound" the length is 0x0401, or 1025. A reply has a two-byte code
    // between the version and its two strings, so with both strings empty it takes 7 bytes and an
    // eighth is trailing.
    std::vector<Case> cases = {
        {"empty", {}, false},
        {"string past the end", raw({1, 0, 5, 'a', 'b', 0, 0, 0, 0}), false},
        {"string over the bound", raw({1, 0x04, 0x01}), false},
        {"trailing bytes", raw({1, 0, 0, 0, 0, 0, 0, 9}), false},
        {"missing proof", raw({1, 0, 0, 0, 0}), false},
        {"proof of one byte", withProof(1), false},
        {"proof one byte short", withProof(kTokenProofSize - 1), false},
        {"proof one byte long", withProof(kTokenProofSize + 1), false},
        {"proof shorter than its length", Bytes(good.begin(), good.end() - 1), false},
        {"reply without a code", raw({1, 0}), true},
        {"reply missing device id", raw({1, 0, 0, 0, 0}), true},
        {"reply trailing bytes", raw({1, 0, 0, 0, 0, 0, 0, 1}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply)
            EXPECT_FALSE(tandem::wire::decodeHelloReply(c.payload.data(), c.payload.size()));
        else
            EXPECT_FALSE(tandem::wire::decodeHello(c.payload.data(), c.payload.size()));
    }
}

TEST(WireHello, AnotherVersionDecodesToItsVersionAloneSoThatTheDeviceCanAnswerIt) {
    // The version byte must be judged before anything else is parsed. The first payload has no
    // strings at all and the last begins with a length of 0xffff, both of which would be refused
    // as version 1, yet each must decode with its version and empty fields.
    for (const Bytes& payload : {raw({0}), raw({0, 0, 0, 0, 0, 0, 0}), raw({2, 0xff, 0xff, 1, 2, 3})}) {
        auto hello = tandem::wire::decodeHello(payload.data(), payload.size());
        ASSERT_TRUE(hello);
        EXPECT_EQ(payload[0], hello->version);
        EXPECT_TRUE(hello->productId.empty() && hello->deviceId.empty() && hello->proof.empty());
    }
}

// Random and mutated input never reads past what it was given (run under
// ASan for the strong form) and never reports more consumed than given.
TEST(WireFrame, RandomAndMutatedInputStaysInBounds) {
    // A fixed seed makes the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    Bytes seed;
    encodeOpen(seed, 1, 4096, "svc");
    encodeData(seed, 1, "abcdef", 6);
    tandem::wire::ClientHello h{1, "p", "d", std::string(kTokenProofSize, 't')};
    encodeHello(seed, h);
    for (int round = 0; round < 20000; ++round) {
        Bytes b = seed;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        // The + 1 lets the full length come up as well as every shorter one; length 0 skips the
        // decode loop.
        b.resize(rng() % (b.size() + 1));
        // An exact-size heap copy, so that a read past the end is a real overrun.
        std::vector<uint8_t> exact(b.begin(), b.end());
        size_t off = 0;
        while (off < exact.size()) {
            Frame f;
            auto r = tandem::wire::decodeFrame(exact.data() + off, exact.size() - off, f);
            // Malformed and incomplete input are both proper outcomes here, so either just ends
            // the round.
            if (r.status != DecodeStatus::Ok) break;
            // Keeps off from passing the end, where the unsigned subtraction would wrap to a huge
            // size.
            ASSERT_LE(r.consumed, exact.size() - off);
            // Guarantees progress: a frame reported as consuming nothing would keep this loop
            // running forever.
            ASSERT_GE(r.consumed, tandem::wire::kHeaderSize);
            // The result is ignored because a mutated payload may rightly be refused; the call is
            // made for the reads it does.
            if (f.type == FrameType::Hello) tandem::wire::decodeHello(f.payload, f.payloadSize);
            // The seed holds no reply, so this runs only when a mutation turns a type byte into
            // that of one.
            if (f.type == FrameType::HelloReply) tandem::wire::decodeHelloReply(f.payload, f.payloadSize);
            off += r.consumed;
        }
    }
}

}  // namespace
