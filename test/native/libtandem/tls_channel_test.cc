// A TlsChannel (the device's end) against a plain OpenSSL client on a thread
// of its own, over loopback: with the channel's own records and with
// OpenSSL's, for each TLS 1.3 suite. The channel's socket moves to another
// thread once busy, as in the daemons.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/keys.hpp"
#include "io_wait.hpp"
#include "tls/tls_channel.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace std::chrono_literals;
using tandem::tls::TlsChannel;
constexpr auto kWait = 10s;  // a guard against hangs, not a measurement

std::string randomBytes(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

struct Variant {
    const char* suite;
    bool ownRecords;  // false: the context keeps no secrets, OpenSSL keeps the records
};

std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
    std::string s = info.param.suite;
    for (auto& c : s)
        if (c == '_') c = 'x';
    return s + (info.param.ownRecords ? "Own" : "OpenSsl");
}

class PeerFixture : public ::testing::Test {
protected:
    asio::io_context home;
    asio::io_context awayIo;
    asio::executor_work_guard<asio::io_context::executor_type> awayWork = asio::make_work_guard(awayIo);
    std::thread away{[this] { awayIo.run(); }};
    tandem::crypto::PKey deviceKey = tandem::crypto::generateKey();
    tandem::crypto::PKey clientKey = tandem::crypto::generateKey();
    tandem::crypto::Certificate clientCert = tandem::crypto::selfSignedCertificate(clientKey.get(), "c");
    tandem::tls::SslCtx serverCtx = tandem::tls::makeServerContext(deviceKey.get(), "d");
    std::shared_ptr<TlsChannel> channel;
    std::string received;
    TandemClientError closed = -1;
    int peerFd = -1;
    SSL* peer = nullptr;
    std::atomic<int> keyUpdatesToPeer{0};
    // What the peer's thread shares with the test; members, so that they
    // outlive a test body that failed while the thread still runs.
    std::string up, down, peerGot, answers;
    std::atomic<bool> peerDone{false};
    std::atomic<int> peerEnd{0};
    std::thread peerThread;

    void connect(const Variant& v) {
        // The peer writes with OpenSSL's plain write(); a test that failed cuts it off.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(serverCtx);
        if (!v.ownRecords) SSL_CTX_set_keylog_callback(serverCtx.get(), nullptr);
        asio::ip::tcp::acceptor acceptor(home, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(home), device(home);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(device);
        peerFd = client.release();
        channel = TlsChannel::makeServer(tandem::makeTcpByteStream(std::move(device), [this] { return &awayIo; }),
                                         serverCtx.get());
        ASSERT_TRUE(channel);
        peer = SSL_new(tandem::tls::clientContext());
        ASSERT_TRUE(peer);
        SSL_use_certificate(peer, clientCert.get());
        SSL_use_PrivateKey(peer, clientKey.get());
        SSL_set_ciphersuites(peer, v.suite);
        SSL_set_fd(peer, peerFd);
        SSL_set_msg_callback(peer, [](int writeP, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
            if (!writeP && type == SSL3_RT_HANDSHAKE && len > 0 &&
                static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
                ++*static_cast<std::atomic<int>*>(arg);
        });
        SSL_set_msg_callback_arg(peer, &keyUpdatesToPeer);
        std::atomic<int> connected{0};
        std::thread connecting([&] { connected = SSL_connect(peer) == 1 ? 1 : 2; });
        TandemClientError shook = -1;
        channel->handshake([&](TandemClientError ec) { shook = ec; });
        const bool done = run([&] { return shook != -1 && connected != 0; });
        connecting.join();
        ASSERT_TRUE(done);
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, shook) << channel->failure();
        ASSERT_EQ(1, connected.load());
        TlsChannel::Handlers h;
        h.data = [this](const std::uint8_t* p, std::size_t n) { received.append(reinterpret_cast<const char*>(p), n); };
        h.closed = [this](TandemClientError ec) { closed = ec; };
        channel->start(std::move(h));
    }

    void TearDown() override {
        // A peer still blocked in a read or write (a test that failed) is let go.
        if (peerThread.joinable()) {
            ::shutdown(peerFd, SHUT_RDWR);
            peerThread.join();
        }
        if (channel) channel->close();
        home.run_for(20ms);
        channel.reset();
        home.run_for(20ms);
        awayWork.reset();
        awayIo.stop();
        away.join();
        SSL_free(peer);
        if (peerFd >= 0) ::close(peerFd);
    }

    bool run(const std::function<bool()>& done) { return tandem::test::runUntil(home, done, kWait); }

    // On the peer's thread.
    bool peerWrite(const std::string& s) {
        std::size_t written = 0;
        return SSL_write_ex(peer, s.data(), s.size(), &written) == 1 && written == s.size();
    }
    std::string peerRead(std::size_t n) {
        std::string out(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            std::size_t got = 0;
            if (SSL_read_ex(peer, out.data() + have, n - have, &got) != 1) break;
            have += got;
        }
        out.resize(have);
        return out;
    }
};

// What a hostile peer can send after the handshake: each ends the channel
// with a protocol error, and nothing it sent is delivered.
struct Hostile {
    const char* name;
    std::function<void(SSL*, int)> send;
};

std::function<void(SSL*, int)> raw(const std::string& bytes) {
    return [bytes](SSL*, int fd) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
}

const Hostile kHostile[] = {
    {"a record whose tag does not verify", raw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'))},
    {"an empty record", raw(std::string("\x17\x03\x03\x00\x00", 5))},
    {"a record longer than TLS allows", raw(std::string("\x17\x03\x03\x48\x00", 5) + std::string(0x4800, 'x'))},
    {"a flood of key updates",
     [](SSL* ssl, int) {
         for (int i = 0; i < 40; ++i) {
             SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
             if (SSL_do_handshake(ssl) != 1) break;
         }
     }},
};

class HostilePeer : public PeerFixture, public ::testing::WithParamInterface<std::tuple<bool, std::size_t>> {
protected:
    void SetUp() override { connect({"TLS_AES_128_GCM_SHA256", std::get<0>(GetParam())}); }
};

TEST_P(HostilePeer, EndsTheChannelWithAProtocolError) {
    const Hostile& k = kHostile[std::get<1>(GetParam())];
    SCOPED_TRACE(k.name);
    peerThread = std::thread([this, &k] { k.send(peer, peerFd); });
    ASSERT_TRUE(run([&] { return closed != -1; }));
    EXPECT_EQ(TANDEM_CLIENT_EC_PROTOCOL_ERROR, closed) << channel->failure();
    EXPECT_FALSE(channel->failure().empty());
    EXPECT_TRUE(received.empty());
}

INSTANTIATE_TEST_SUITE_P(Records, HostilePeer,
                         ::testing::Combine(::testing::Bool(), ::testing::Range<std::size_t>(0, std::size(kHostile))),
                         [](const ::testing::TestParamInfo<std::tuple<bool, std::size_t>>& info) {
                             return std::string(std::get<0>(info.param) ? "Own" : "OpenSsl") +
                                    std::to_string(std::get<1>(info.param));
                         });

class ChannelPeer : public PeerFixture, public ::testing::WithParamInterface<Variant> {
protected:
    void SetUp() override { connect(GetParam()); }
};

TEST_P(ChannelPeer, CarriesBytesBothWaysInRecordsOfEverySizeAcrossKeyUpdates) {
    // Enough each way to make the channel busy (its socket moves, reads run ahead).
    up = randomBytes(3 << 20);
    down = randomBytes(3 << 20);
    peerThread = std::thread([this] {
        peerGot = peerRead(down.size());
        // Writes of many sizes: records that end anywhere in the channel's reads.
        std::size_t at = 0;
        for (std::size_t n : {1, 100, 16383, 16384, 16385, 70000, 300000}) {
            peerWrite(up.substr(at, n));
            at += n;
        }
        peerWrite(up.substr(at));
        for (int update : {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED}) {
            SSL_key_update(peer, update);
            peerWrite("after an update");
            answers += peerRead(8);
        }
        peerDone = true;
    });
    channel->write(TlsChannel::Bytes(down.begin(), down.end()));
    ASSERT_TRUE(run([&] { return received.size() >= up.size() || closed != -1; }));
    ASSERT_EQ(-1, closed) << channel->failure();
    EXPECT_TRUE(received.compare(0, up.size(), up) == 0) << "the bytes changed on the way";
    for (int i = 1; i <= 3; ++i) {
        const std::size_t want = up.size() + i * 15;
        ASSERT_TRUE(run([&] { return received.size() >= want; }));
        EXPECT_EQ("after an update", received.substr(want - 15, 15));
        const std::string answer = "answered";
        channel->write(TlsChannel::Bytes(answer.begin(), answer.end()));
    }
    ASSERT_TRUE(run([&] { return peerDone.load(); }));
    peerThread.join();
    EXPECT_TRUE(peerGot == down) << "the bytes changed on the way back";
    EXPECT_EQ("answeredansweredanswered", answers);
    // The peer's OpenSSL saw an update of the channel's keys for each request, and only then.
    EXPECT_EQ(2, keyUpdatesToPeer.load());
    EXPECT_EQ(-1, closed);
}

// Messages lent from the caller's buffers go out between copied writes, in
// order, in records of their own (a head that fills a record, bodies that span
// several, an empty body); each buffer is let go once sealed, and what is
// still queued when the channel closes is let go then.
TEST_P(ChannelPeer, LentMessagesGoOutInOrderAndLetTheirBuffersGo) {
    struct Lent {
        std::string head;
        std::size_t body;
    };
    const std::vector<Lent> lends = {{"head", 16380}, {"h", 40000}, {"0123456789abcdef", 0}, {"", 70000}, {"tail", 7}};
    std::string expected;
    std::vector<std::weak_ptr<std::string>> buffers;
    // Enough rounds to make the channel busy, so that lent messages are also
    // sealed while a write is in flight on the other thread.
    for (int round = 0; round < 24; ++round) {
        const std::string copied = randomBytes(round * 1000 + 1);
        channel->write(TlsChannel::Bytes(copied.begin(), copied.end()));
        expected += copied;
        for (const auto& l : lends) {
            auto body = std::make_shared<std::string>(randomBytes(l.body));
            channel->writeLent(reinterpret_cast<const std::uint8_t*>(l.head.data()), l.head.size(),
                               reinterpret_cast<const std::uint8_t*>(body->data()), body->size(), body);
            buffers.push_back(body);
            expected += l.head + *body;
        }
    }
    peerThread = std::thread([this, n = expected.size()] {
        peerGot = peerRead(n);
        peerDone = true;
    });
    ASSERT_TRUE(run([&] { return peerDone.load(); }));
    peerThread.join();
    EXPECT_TRUE(peerGot == expected) << "the bytes changed or changed places on the way";
    for (const auto& b : buffers) EXPECT_TRUE(b.expired()) << "a sealed message's buffer is still held";

    // A peer that reads no more: what cannot be sealed yet stays held, until close.
    buffers.clear();
    for (int i = 0; i < 64; ++i) {
        auto body = std::make_shared<std::string>(256 * 1024, 'x');
        channel->writeLent(nullptr, 0, reinterpret_cast<const std::uint8_t*>(body->data()), body->size(), body);
        buffers.push_back(body);
    }
    home.run_for(100ms);
    EXPECT_FALSE(buffers.back().expired()) << "a queued message lost its buffer";
    channel->close();
    for (const auto& b : buffers) EXPECT_TRUE(b.expired()) << "close kept a lent buffer";
    EXPECT_EQ(-1, closed) << channel->failure();
}

TEST_P(ChannelPeer, CloseNotifyEndsEachWay) {
    peerThread = std::thread([this] {
        SSL_shutdown(peer);  // ours first
        char c;
        std::size_t got = 0;
        peerEnd = SSL_read_ex(peer, &c, 1, &got) == 1 ? -1 : SSL_get_error(peer, 0);
    });
    ASSERT_TRUE(run([&] { return closed != -1; }));
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, closed) << channel->failure();
    channel->shutdown();
    ASSERT_TRUE(run([&] { return peerEnd.load() != 0; }));
    EXPECT_EQ(SSL_ERROR_ZERO_RETURN, peerEnd.load());
}

INSTANTIATE_TEST_SUITE_P(Suites, ChannelPeer,
                         ::testing::Values(Variant{"TLS_AES_128_GCM_SHA256", true},
                                           Variant{"TLS_AES_256_GCM_SHA384", true},
                                           Variant{"TLS_CHACHA20_POLY1305_SHA256", true},
                                           Variant{"TLS_AES_128_GCM_SHA256", false}),
                         variantName);

}  // namespace
