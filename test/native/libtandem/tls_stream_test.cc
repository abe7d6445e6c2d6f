// TlsStream after it shed OpenSSL's state: the relay's side of every
// connection, against an OpenSSL peer that keeps its own, over loopback.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "core/keys.hpp"
#include "io_wait.hpp"
#include "relay_protocol/relay_tls.hpp"

namespace {

using namespace tandem;
using namespace tandem::relay;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // a guard against hangs, not a measurement

// Seeded with the length, so a size gives the same bytes on each run, and a failure can be
// repeated. Two calls with the same size also return equal strings.
std::string randomBytes(std::size_t n) {
    std::mt19937 gen(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A relay-side stream (shed after the handshake) and a device-side one.
struct Pair {
    // Declared ahead of the streams so that it is destroyed after them: their sockets are bound to
    // it.
    asio::io_context io;
    crypto::PKey relayKey = crypto::generateKey();
    crypto::PKey deviceKey = crypto::generateKey();
    TlsContext relayTls = makeRelayServerContext(relayKey.get());
    TlsContext deviceTls = makeRelayClientContext(deviceKey.get());
    std::shared_ptr<TlsStream> relay;
    std::shared_ptr<TlsStream> device;

    // `shed` false: the relay's side keeps OpenSSL's state, as a device's does.
    explicit Pair(const char* suite = nullptr, bool shed = true) {
        // The client offers just this suite, so the handshake either settles on it or fails. Null
        // leaves the context's own list. Failures here throw because gtest's ASSERT macros need a
        // function that returns void, which a constructor is not.
        if (suite && SSL_CTX_set_ciphersuites(deviceTls->native_handle(), suite) != 1)
            throw std::runtime_error("no such suite");
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket accepted(io);
        device = std::make_shared<TlsStream>(io, *deviceTls);
        // A blocking connect can finish before accept is called, because the kernel completes it
        // from the listening socket's backlog. One thread is therefore enough.
        device->lowest_layer().connect(acceptor.local_endpoint());
        acceptor.accept(accepted);
        relay = std::make_shared<TlsStream>(std::move(accepted), *relayTls);
        int done = 0;
        std::error_code relayEc, deviceEc;
        // Both handshakes must be started before the loop runs, since each side waits for the
        // other's messages. The count reaches 2 once both handlers ran, with or without an error.
        relay->async_handshake(asio::ssl::stream_base::server, [&](std::error_code ec) { relayEc = ec, ++done; });
        device->async_handshake(asio::ssl::stream_base::client, [&](std::error_code ec) { deviceEc = ec, ++done; });
        if (!test::runUntil(io, [&] { return done == 2; }, kWait) || relayEc || deviceEc)
            throw std::runtime_error("handshake failed");
        if (peerFingerprint(*relay) != crypto::fingerprint(deviceKey.get())) throw std::runtime_error("fingerprint");
        // From here on a shed relay has no SSL object, so tests that need one must go through the
        // device.
        if (shed && (!relay->shed() || relay->native_handle())) throw std::runtime_error("did not shed");
    }

    // The buffer only points into `data`, which stays alive because this waits for the handler. A
    // failed ASSERT leaves this helper but not the calling test.
    void write(TlsStream& s, const std::string& data) {
        bool done = false;
        std::error_code result;
        asio::async_write(s, asio::buffer(data), [&](std::error_code ec, std::size_t) { result = ec, done = true; });
        ASSERT_TRUE(test::runUntil(io, [&] { return done; }, kWait));
        ASSERT_FALSE(result) << result.message();
    }

    // Reads `n` bytes in reads of at most `chunk`; the error of the first read that failed.
    std::error_code read(TlsStream& s, std::size_t n, std::string& out, std::size_t chunk = 1 << 20) {
        out.assign(n, '\0');
        std::size_t have = 0;
        std::error_code failed;
        while (have < n && !failed) {
            bool done = false;
            // The minimum keeps the read inside `out` and never asks for bytes beyond the `n`
            // wanted, so a later message stays in the stream for the next call.
            s.async_read_some(asio::buffer(out.data() + have, std::min(chunk, n - have)),
                              [&](std::error_code ec, std::size_t got) {
                                  failed = ec;
                                  have += got;
                                  done = true;
                              });
            // A hang comes back as an error of its own, so callers can tell a stream that waits
            // from one that refused its input.
            if (!test::runUntil(io, [&] { return done; }, kWait)) return std::make_error_code(std::errc::timed_out);
        }
        out.resize(have);
        return failed;
    }

    std::string readAll(TlsStream& s, std::size_t n, std::size_t chunk = 1 << 20) {
        std::string out;
        const auto ec = read(s, n, out, chunk);
        // EXPECT, as ASSERT cannot be used in a function that returns a value. The caller gets
        // whatever arrived and compares it as well.
        EXPECT_FALSE(ec) << ec.message();
        return out;
    }
};

class ShedStream : public ::testing::TestWithParam<const char*> {};

TEST_P(ShedStream, CarriesBytesBothWaysAcrossKeyUpdatesAndNeverReadsPastItsRecords) {
    Pair p(GetParam());
    // Several records each way, and a record taken in small reads.
    const std::string up = randomBytes(40000);
    // A record holds at most 16384 bytes of data, so 40000 bytes need at least three records and
    // 50000 at least four.
    const std::string down = randomBytes(50000);
    p.write(*p.device, up);
    EXPECT_EQ(p.readAll(*p.relay, up.size()), up);
    p.write(*p.relay, down);
    EXPECT_EQ(p.readAll(*p.device, down.size()), down);
    p.write(*p.device, up.substr(0, 100));
    // Reads of 7 take 100 bytes in at least 15 steps (14 times 7, then 2), so the relay must keep
    // the rest of an opened record between reads.
    EXPECT_EQ(p.readAll(*p.relay, 100, 7), up.substr(0, 100));

    // The device's OpenSSL checks that the relay updated its keys when asked.
    for (int update : {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED}) {
        // This only schedules the update; it goes out ahead of the data in the next write. The
        // relay must switch its read keys there, and when asked, send its own update before
        // "answered".
        ASSERT_EQ(SSL_key_update(p.device->native_handle(), update), 1);
        p.write(*p.device, "after an update");
        EXPECT_EQ(p.readAll(*p.relay, 15), "after an update");
        p.write(*p.relay, "answered");
        EXPECT_EQ(p.readAll(*p.device, 8), "answered");
    }

    // What follows the last record on the socket is left there.
    p.write(*p.device, "last");
    // Sent past TLS on the same socket, right behind the finished record. Had the relay read
    // ahead, these bytes would be gone from its socket and the plain read below would wait for
    // them in vain.
    ASSERT_EQ(::send(p.device->lowest_layer().native_handle(), "RAW", 3, 0), 3);
    EXPECT_EQ(p.readAll(*p.relay, 4), "last");
    std::string raw(3, '\0');
    // In non-blocking mode the synchronous read could fail with would_block instead of waiting for
    // the three bytes.
    p.relay->lowest_layer().non_blocking(false);
    asio::read(p.relay->lowest_layer(), asio::buffer(raw));
    EXPECT_EQ(raw, "RAW");
}

INSTANTIATE_TEST_SUITE_P(Suites, ShedStream,
                         ::testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"));

TEST(ShedStreamEnd, CloseNotifyIsEofAndABareTcpCloseIsTruncation) {
    {
        Pair p;
        // Zero means close_notify was sent but the peer's has not come yet, which is enough here;
        // a negative result is a failure.
        ASSERT_GE(SSL_shutdown(p.device->native_handle()), 0);
        std::string out;
        EXPECT_EQ(p.read(*p.relay, 1, out), asio::error::eof);
    }
    {
        Pair p;
        // Without close_notify the reader cannot know that it got everything, so this must not
        // look like a normal end.
        p.device->lowest_layer().close();
        std::string out;
        EXPECT_EQ(p.read(*p.relay, 1, out), std::error_code(asio::ssl::error::stream_truncated));
    }
}

// KeyUpdates with little data between them: a few are a peer's right; more
// (each asked-for one costs an answer the peer need not read) break the
// stream, whether it shed OpenSSL's state (the relay) or not (a device's
// attachment), as a device's sessions do with their clients.
TEST(ShedStreamEnd, AFewKeyUpdatesPassAFloodBreaksTheStream) {
    struct Case {
        bool shed;
        int updates;
        int request;
        bool passes;
    };
    // 16 updates pass and 17 do not, on both kinds of stream; the case of 40 lies well past the
    // limit.
    for (const auto& c : {Case{true, 16, SSL_KEY_UPDATE_REQUESTED, true}, Case{true, 17, SSL_KEY_UPDATE_NOT_REQUESTED, false},
                          Case{true, 40, SSL_KEY_UPDATE_NOT_REQUESTED, false}, Case{false, 16, SSL_KEY_UPDATE_REQUESTED, true},
                          Case{false, 17, SSL_KEY_UPDATE_REQUESTED, false}}) {
        SCOPED_TRACE(std::string(c.shed ? "shed, " : "OpenSSL, ") + std::to_string(c.updates) + " updates");
        Pair p(nullptr, c.shed);
        SSL* device = p.device->native_handle();
        for (int i = 0; i < c.updates; ++i) {
            ASSERT_EQ(SSL_key_update(device, c.request), 1);
            // Sends the scheduled update at once, so that every round puts a message of its own on
            // the wire. The relay starts reading only after the loop, and so meets them all in a
            // row before any data.
            ASSERT_EQ(SSL_do_handshake(device), 1);
        }
        p.write(*p.device, "data");
        std::string out;
        const auto ec = p.read(*p.relay, 4, out);
        if (c.passes) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(out, "data");
        } else {
            EXPECT_EQ(ec, std::make_error_code(std::errc::protocol_error));
        }
    }
}

TEST(ShedStreamEnd, ForgedOrMalformedRecordsFailTheRead) {
    // The explicit length 5 matters: the header contains a zero byte, where a plain C string would
    // end.
    const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + randomBytes(32);
    // The header announces 0x4800 = 18432 bytes, above the 16640 TLS 1.3 allows, but only 64
    // follow. The relay must refuse on the length alone; waiting for the body would end in a
    // timeout.
    const std::string oversized = std::string("\x17\x03\x03\x48\x00", 5) + randomBytes(64);
    // The same 32 bytes as in the forged record, since the size is the seed; only the type
    // differs.
    const std::string plainType = std::string("\x16\x03\x03\x00\x20", 5) + randomBytes(32);
    const std::string empty("\x17\x03\x03\x00\x00", 5);
    for (const auto& [name, bytes] : {std::pair{"forged", forged}, std::pair{"oversized", oversized},
                                      std::pair{"unprotected type", plainType}, std::pair{"empty", empty}}) {
        SCOPED_TRACE(name);
        Pair p;
        ASSERT_EQ(::send(p.device->lowest_layer().native_handle(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        std::string out;
        const auto ec = p.read(*p.relay, 1, out);
        // The exact error is left open, but eof would pass a bad record off as a proper close, and
        // a timeout would mean that the relay was still waiting.
        EXPECT_TRUE(ec);
        EXPECT_NE(ec, asio::error::eof);
        EXPECT_NE(ec, std::make_error_code(std::errc::timed_out));
    }
}

}  // namespace
