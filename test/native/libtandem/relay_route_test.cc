// The relay route end to end on loopback: a real tandem-relay process, the
// client's relay channel, and a device played by the test through the same
// dialing code the real device uses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/keys.hpp"
#include "relay_client/relay_channel.hpp"
#include "relay_client/relay_connector.hpp"
#include "relay_protocol/dial.hpp"

namespace {

using namespace tandem;
using namespace tandem::relay;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // a guard against hangs, not a measurement

struct IoThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
        work.reset();
        io.stop();
        thread.join();
    }
    // Runs fn(promise) on the I/O thread and waits for its value.
    template <class T, class F>
    T run(F fn) {
        auto p = std::make_shared<std::promise<T>>();
        auto f = p->get_future();
        asio::post(io, [p, fn]() mutable { fn(p); });
        if (f.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("timed out waiting");
        return f.get();
    }
};

std::string binDir() {
    if (const char* d = std::getenv("TANDEM_BIN_DIR")) return d;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/')) + "/../../bin";
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/relay-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

class RelayProcess {
public:
    RelayProcess(const std::string& binary, const std::string& config, const std::string& logFile) : log_(logFile) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test run that died
            dup2(out[1], 1);
            int err = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            close(out[0]);
            // Several I/O threads, so that a device's connections and its clients' land on different ones.
            execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), "--listen", "127.0.0.1:0", "--threads",
                  "4", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        pollfd pfd{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
            char c[256];
            ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<size_t>(n));
        }
        close(out[0]);
        auto ready = nlohmann::json::parse(line, nullptr, false);
        if (ready.is_discarded() || ready.value("event", "") != "ready")
            throw std::runtime_error("tandem-relay did not start: " + line + log());
        port_ = ready["port"].get<std::uint16_t>();
    }
    ~RelayProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    HostPort address() const { return HostPort{"127.0.0.1", port_}; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The relay writes its log as things happen; give it a moment to get there.
    bool logShows(const std::string& text) const {
        for (int i = 0; i < 200; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string log_;
};

Dial::First say(Message m) {
    return [m](const std::string&) { return std::optional<Message>(m); };
}

DialResult dial(IoThread& t, const HostPort& relay, const TlsContext& tls, Message first) {
    return t.run<DialResult>([&t, relay, tls, first](auto p) {
        std::make_shared<Dial>(t.io, relay, tls, 5000ms, say(first), [p](DialResult r) { p->set_value(std::move(r)); })
            ->start();
    });
}

// A device as the relay sees it: a key, a control connection, data connections.
struct FakeDevice {
    IoThread& t;
    HostPort relay;
    crypto::PKey key = crypto::generateKey();
    TlsContext tls = makeRelayClientContext(key.get());
    std::shared_ptr<TlsSocket> control;

    FakeDevice(IoThread& thread, HostPort r) : t(thread), relay(std::move(r)) {}
    std::string fingerprint() const { return crypto::fingerprint(key.get()); }

    Message attach(const std::string& productId, const std::string& deviceId) {
        DialResult r = dial(t, relay, tls, attachMessage(productId, deviceId));
        if (r.failure != DialFailure::None) throw std::runtime_error("attach dial failed: " + r.detail);
        control = r.socket;
        return r.answer;
    }
    // The next splice the relay asks for; empty when the control connection ends.
    std::string nextOpen() {
        return t.run<std::string>([this](auto p) { readOpen(p); });
    }
    void readOpen(std::shared_ptr<std::promise<std::string>> p) {
        readFrame(control, [this, p](std::error_code ec, Parsed m) {
            if (ec || !m.message) return p->set_value("");
            if (m.message->type == MessageType::Open) return p->set_value(m.message->splice);
            readOpen(p);  // pings
        });
    }
    DialResult acceptData(const std::string& splice) { return dial(t, relay, tls, acceptMessage(splice)); }
    // A spare data connection: the relay answers it only when a client comes.
    DialResult standby(const std::string& productId, const std::string& deviceId) {
        return t.run<DialResult>([this, productId, deviceId](auto p) {
            auto d = std::make_shared<Dial>(t.io, relay, tls, 5000ms, say(standbyMessage(productId, deviceId)),
                                            [p](DialResult r) { p->set_value(std::move(r)); });
            d->finishWhenSent();
            d->start();
        });
    }
    Parsed nextFrame(const std::shared_ptr<TlsSocket>& socket) {
        return t.run<Parsed>([socket](auto p) {
            readFrame(socket, [p](std::error_code ec, Parsed m) {
                if (ec) m = Parsed{std::nullopt, ec.message()};
                p->set_value(std::move(m));
            });
        });
    }
    void detach() {
        t.run<bool>([this](auto p) {
            std::error_code ec;
            control->lowest_layer().close(ec);
            p->set_value(true);
        });
    }
};

struct Connected {
    TandemClientError code = TANDEM_CLIENT_EC_UNKNOWN;
    std::shared_ptr<ByteStream> stream;
};

// Starts a client connect; the future answers once the relay has.
std::future<Connected> connectClient(IoThread& t, const HostPort& relay, RelayRequest request,
                                     std::chrono::milliseconds bound = 10000ms, Cancel* cancel = nullptr) {
    auto p = std::make_shared<std::promise<Connected>>();
    auto f = p->get_future();
    std::promise<Cancel> c;
    auto cf = c.get_future();
    asio::post(t.io, [&t, relay, request, bound, p, &c] {
        c.set_value(connectThroughRelayAt(t.io, relay, bound, request,
                                          [p](TandemClientError code, std::unique_ptr<ByteStream> s) {
                                              p->set_value(Connected{code, std::move(s)});
                                          }));
    });
    Cancel got = cf.get();
    if (cancel) *cancel = got;
    return f;
}

Connected await(std::future<Connected>& f) {
    if (f.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("connect never answered");
    return f.get();
}

void echo(std::shared_ptr<ByteStream> s, std::shared_ptr<std::vector<unsigned char>> buf = nullptr);

void echoWrite(std::shared_ptr<ByteStream> s, std::shared_ptr<std::vector<unsigned char>> buf, std::size_t from,
               std::size_t to) {
    if (from == to) return echo(s, buf);
    s->writeSome(asio::buffer(buf->data() + from, to - from), [s, buf, from, to](std::error_code ec, std::size_t n) {
        if (!ec) echoWrite(s, buf, from + n, to);
    });
}

// Echoes whatever arrives, until the stream ends.
void echo(std::shared_ptr<ByteStream> s, std::shared_ptr<std::vector<unsigned char>> buf) {
    if (!buf) buf = std::make_shared<std::vector<unsigned char>>(16384);
    s->readSome(asio::buffer(*buf), [s, buf](std::error_code ec, std::size_t n) {
        if (!ec) echoWrite(s, buf, 0, n);
    });
}

// Writes `data` and reads as many bytes back.
std::string roundTrip(IoThread& t, std::shared_ptr<ByteStream> s, std::string data) {
    return t.run<std::string>([s, data = std::make_shared<std::string>(std::move(data))](auto p) {
        auto sent = std::make_shared<std::size_t>(0);
        auto got = std::make_shared<std::string>();
        auto buf = std::make_shared<std::vector<unsigned char>>(65536);
        auto write = std::make_shared<std::function<void()>>();
        auto read = std::make_shared<std::function<void()>>();
        *write = [s, data, sent, write] {
            if (*sent == data->size()) return;
            s->writeSome(asio::buffer(data->data() + *sent, std::min<std::size_t>(65536, data->size() - *sent)),
                         [sent, write](std::error_code ec, std::size_t n) {
                             if (ec) return;
                             *sent += n;
                             (*write)();
                         });
        };
        *read = [s, data, got, buf, read, write, p] {
            s->readSome(asio::buffer(*buf), [data, got, buf, read, write, p](std::error_code ec, std::size_t n) {
                if (!ec) got->append(reinterpret_cast<char*>(buf->data()), n);
                if (ec || got->size() >= data->size()) {
                    *read = nullptr;
                    *write = nullptr;
                    return p->set_value(*got);
                }
                (*read)();
            });
        };
        (*write)();
        (*read)();
    });
}

std::string randomBytes(std::size_t n, unsigned seed = 42) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

class RelayRoute : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = binDir() + "/tandem-relay";
        if (access(binary_.c_str(), X_OK) != 0) GTEST_SKIP() << "no tandem-relay at " << binary_;
        device = std::make_unique<FakeDevice>(io, HostPort{});
        const std::string config = dir.path + "/relay.json";
        std::ofstream(config) << nlohmann::json{
            {"products", {{{"productId", "p"}, {"serverKeys", {"first-SECRET-key", "second-SECRET-key"}}}}},
            {"devices",
             {{{"productId", "p"}, {"deviceId", "d1"}, {"fingerprint", device->fingerprint()}},
              {{"productId", "p"}, {"deviceId", "d2"}, {"fingerprint", std::string(64, 'e')}}}},
            {"limits", {{"spliceTimeoutMs", 1000}, {"handshakeTimeoutMs", 1000}}}}
                                     .dump();
        chmod(config.c_str(), 0600);  // it holds server keys: the relay reads no other
        relay = std::make_unique<RelayProcess>(binary_, config, dir.path + "/relay.log");
        device->relay = relay->address();
    }

    RelayRequest request(const std::string& deviceId = "d1", const std::string& key = "second-SECRET-key",
                         const std::string& productId = "p") {
        return RelayRequest{productId, deviceId, key};
    }

    // The device answers the next open with a data connection and echoes on it.
    void serveOneClient(FakeDevice& d) {
        std::string splice = d.nextOpen();
        ASSERT_FALSE(splice.empty());
        DialResult data = d.acceptData(splice);
        ASSERT_EQ(DialFailure::None, data.failure) << data.detail;
        ASSERT_EQ(MessageType::Ok, data.answer.type);
        std::shared_ptr<ByteStream> s = makeRelayByteStream(data.socket, "device side");
        io.run<bool>([s](auto p) {
            echo(s);
            p->set_value(true);
        });
    }

    TempDir dir;
    std::string binary_;
    IoThread io;
    std::unique_ptr<FakeDevice> device;
    std::unique_ptr<RelayProcess> relay;
};

TEST_F(RelayRoute, ClientReachesTheAttachedDeviceAndBytesPassBothWays) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    EXPECT_TRUE(relay->logShows("device p/d1 attached"));
    auto pending = connectClient(io, relay->address(), request());
    serveOneClient(*device);
    Connected c = await(pending);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.code);
    ASSERT_TRUE(c.stream);
    const std::string big = randomBytes(3 * 1024 * 1024 + 17);
    EXPECT_TRUE(roundTrip(io, c.stream, big) == big);
    io.run<bool>([&c](auto p) {
        c.stream->close();
        p->set_value(true);
    });
    EXPECT_TRUE(relay->logShows("splice ended"));
}

// Connections are handed to the relay's threads in turn, so these clients, the
// device's data connections and its attachment are spread over all of them.
TEST_F(RelayRoute, SplicesOnSeveralThreadsAtOnceEachKeepTheirOwnBytes) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    constexpr unsigned kClients = 6;
    std::vector<std::future<Connected>> pending;
    for (unsigned i = 0; i < kClients; ++i) pending.push_back(connectClient(io, relay->address(), request()));
    for (unsigned i = 0; i < kClients; ++i) serveOneClient(*device);
    std::vector<std::shared_ptr<ByteStream>> streams;
    for (auto& f : pending) {
        Connected c = await(f);
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.code);
        streams.push_back(c.stream);
    }
    std::vector<std::future<bool>> echoed;
    for (unsigned i = 0; i < kClients; ++i)
        echoed.push_back(std::async(std::launch::async, [this, s = streams[i], i] {
            const std::string data = randomBytes(512 * 1024 + i, i);
            return roundTrip(io, s, data) == data;
        }));
    for (unsigned i = 0; i < kClients; ++i) EXPECT_TRUE(echoed[i].get()) << "client " << i;
    io.run<bool>([&streams](auto p) {
        for (auto& s : streams) s->close();
        p->set_value(true);
    });
    // Every splice ends and says so, whichever thread ended it.
    auto ended = [this] {
        const std::string log = relay->log();
        std::size_t n = 0;
        for (auto at = log.find("splice ended"); at != std::string::npos; at = log.find("splice ended", at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 200 && ended() < kClients; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(kClients, ended()) << relay->log();
}

// The relay's TLS ends with "ok": what the client then writes reaches the
// device's TCP socket as it is, and the other way round.
TEST_F(RelayRoute, AfterOkTheLegsCarryBytesOutsideTheRelaysTls) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    auto pending = connectClient(io, relay->address(), request());
    const std::string splice = device->nextOpen();
    ASSERT_FALSE(splice.empty());
    DialResult data = device->acceptData(splice);
    ASSERT_EQ(MessageType::Ok, data.answer.type);
    Connected c = await(pending);
    ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.code);
    auto& deviceTcp = data.socket->lowest_layer();
    const std::string up = "no record layer on the way up";
    const std::string down = "nor on the way down";
    auto got = io.run<std::string>([&](auto p) {
        auto buf = std::make_shared<std::string>(up.size(), '\0');
        asio::async_read(deviceTcp, asio::buffer(*buf), [p, buf](std::error_code ec, std::size_t) {
            p->set_value(ec ? "read failed: " + ec.message() : *buf);
        });
        c.stream->writeSome(asio::buffer(up), [](std::error_code, std::size_t) {});
    });
    EXPECT_EQ(up, got);
    got = io.run<std::string>([&](auto p) {
        asio::async_write(deviceTcp, asio::buffer(down), [](std::error_code, std::size_t) {});
        auto buf = std::make_shared<std::vector<unsigned char>>(256);
        auto seen = std::make_shared<std::string>();
        auto more = std::make_shared<std::function<void()>>();
        *more = [s = c.stream, buf, seen, more, p, want = down.size()] {
            s->readSome(asio::buffer(*buf), [buf, seen, more, p, want](std::error_code ec, std::size_t n) {
                seen->append(reinterpret_cast<const char*>(buf->data()), n);
                if (ec || seen->size() >= want) {
                    p->set_value(*seen);
                    *more = nullptr;
                    return;
                }
                (*more)();
            });
        };
        (*more)();
    });
    EXPECT_EQ(down, got);
}

// A spare waits at the relay on one thread and is taken by a client on
// another: the next client is spliced to it, told by the relay where the
// client comes from, with no "open" on the attachment.
TEST_F(RelayRoute, EachSpareDataConnectionIsTakenByTheNextClient) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    auto held = [this] {
        const std::string log = relay->log();
        std::size_t n = 0;
        for (auto at = log.find("holds a spare"); at != std::string::npos; at = log.find("holds a spare", at + 1)) ++n;
        return n;
    };
    for (std::size_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        DialResult spare = device->standby("p", "d1");
        ASSERT_EQ(DialFailure::None, spare.failure) << spare.detail;
        for (int i = 0; i < 200 && held() < round; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(round, held()) << relay->log();
        auto pending = connectClient(io, relay->address(), request());
        Parsed ok = device->nextFrame(spare.socket);
        ASSERT_TRUE(ok.message) << ok.error;
        EXPECT_EQ(MessageType::Ok, ok.message->type);
        EXPECT_EQ("127.0.0.1", ok.message->client);
        Connected c = await(pending);
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, c.code);
        std::shared_ptr<ByteStream> s = makeRelayByteStream(spare.socket, "device side");
        io.run<bool>([s](auto p) {
            echo(s);
            p->set_value(true);
        });
        const std::string data = randomBytes(64 * 1024 + round, static_cast<unsigned>(round));
        EXPECT_TRUE(roundTrip(io, c.stream, data) == data);
        io.run<bool>([&c](auto p) {
            c.stream->close();
            p->set_value(true);
        });
    }
    // A spare of a device attached elsewhere (or not at all) is refused.
    FakeDevice stranger(io, relay->address());
    DialResult orphan = stranger.standby("p", "d1");
    ASSERT_EQ(DialFailure::None, orphan.failure) << orphan.detail;
    Parsed refused = stranger.nextFrame(orphan.socket);
    ASSERT_TRUE(refused.message) << refused.error;
    EXPECT_EQ(MessageType::Refused, refused.message->type);
    EXPECT_EQ(Refusal::FingerprintMismatch, refused.message->reason);
}

TEST_F(RelayRoute, RelayRefusalsHaveTheirOwnCodes) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    struct Case {
        const char* what;
        RelayRequest request;
        TandemClientError code;
    };
    const Case cases[] = {
        {"wrong server key", request("d1", "not-the-key"), TANDEM_CLIENT_EC_SERVER_KEY_REJECTED},
        {"a key of no product", request("d1", "second-SECRET-key", "other"), TANDEM_CLIENT_EC_SERVER_KEY_REJECTED},
        {"listed, not attached", request("d2"), TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED},
        {"not listed", request("ghost"), TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = connectClient(io, relay->address(), c.request);
        Connected got = await(f);
        EXPECT_EQ(c.code, got.code);
        EXPECT_FALSE(got.stream);
    }
    // The first accepted key works too.
    auto f = connectClient(io, relay->address(), request("d1", "first-SECRET-key"));
    serveOneClient(*device);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, await(f).code);
    EXPECT_TRUE(relay->logShows("server key rejected"));
    EXPECT_EQ(std::string::npos, relay->log().find("SECRET")) << relay->log();
    EXPECT_EQ(std::string::npos, relay->log().find("not-the-key"));
}

TEST_F(RelayRoute, UnlistedOrMisfingerprintedDevicesCannotAttach) {
    Message ghost = device->attach("p", "ghost");
    ASSERT_EQ(MessageType::Refused, ghost.type);
    EXPECT_EQ(Refusal::NotListed, ghost.reason);
    EXPECT_TRUE(relay->logShows("refused the attachment of p/ghost"));

    Message impostor = device->attach("p", "d2");  // listed with another fingerprint
    ASSERT_EQ(MessageType::Refused, impostor.type);
    EXPECT_EQ(Refusal::FingerprintMismatch, impostor.reason);
    EXPECT_TRUE(relay->logShows("fingerprint mismatch (it presented " + device->fingerprint()));

    // A device without any certificate is no better.
    DialResult anonymous = dial(io, relay->address(), makeRelayClientContext(nullptr), attachMessage("p", "d1"));
    ASSERT_EQ(DialFailure::None, anonymous.failure);
    EXPECT_EQ(Refusal::FingerprintMismatch, anonymous.answer.reason);

    auto f = connectClient(io, relay->address(), request("d2"));
    EXPECT_EQ(TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED, await(f).code);
}

TEST_F(RelayRoute, AReattachingDeviceReplacesItsAttachment) {
    FakeDevice again(io, relay->address());
    again.key.reset(EVP_PKEY_dup(device->key.get()));
    again.tls = makeRelayClientContext(again.key.get());
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    ASSERT_EQ(MessageType::Ok, again.attach("p", "d1").type);
    EXPECT_EQ("", device->nextOpen());  // the old control connection is closed
    EXPECT_TRUE(relay->logShows("device p/d1 attaches again"));
    auto f = connectClient(io, relay->address(), request());
    serveOneClient(again);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, await(f).code);
}

TEST_F(RelayRoute, OnlyTheAskedDeviceMayTakeTheClient) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    auto f = connectClient(io, relay->address(), request());
    const std::string splice = device->nextOpen();
    ASSERT_FALSE(splice.empty());
    FakeDevice other(io, relay->address());
    DialResult stolen = other.acceptData(splice);
    ASSERT_EQ(DialFailure::None, stolen.failure);
    EXPECT_EQ(MessageType::Refused, stolen.answer.type);
    EXPECT_EQ(Refusal::UnknownSplice, stolen.answer.reason);
    // The client still waits for its own device.
    DialResult mine = device->acceptData(splice);
    EXPECT_EQ(MessageType::Ok, mine.answer.type);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, await(f).code);
    // A splice is taken once.
    DialResult twice = device->acceptData(splice);
    EXPECT_EQ(Refusal::UnknownSplice, twice.answer.reason);
}

TEST_F(RelayRoute, ADeviceThatDoesNotAnswerLeavesTheClientNotAttached) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    auto f = connectClient(io, relay->address(), request());
    ASSERT_FALSE(device->nextOpen().empty());  // and ignores it
    EXPECT_EQ(TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED, await(f).code);
    EXPECT_TRUE(relay->logShows("did not open its data connection in time"));
}

TEST_F(RelayRoute, ADetachingDeviceFailsItsWaitingClients) {
    ASSERT_EQ(MessageType::Ok, device->attach("p", "d1").type);
    auto f = connectClient(io, relay->address(), request());
    ASSERT_FALSE(device->nextOpen().empty());
    device->detach();
    EXPECT_EQ(TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED, await(f).code);
    EXPECT_TRUE(relay->logShows("its device detached"));
    auto later = connectClient(io, relay->address(), request());
    EXPECT_EQ(TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED, await(later).code);
}

TEST_F(RelayRoute, PeersThatBreakTheProtocolAreClosed) {
    // A first message that names no role.
    DialResult r = dial(io, relay->address(), device->tls, pingMessage());
    EXPECT_EQ(DialFailure::Unreachable, r.failure);
    EXPECT_TRUE(relay->logShows("opened with an unexpected \"ping\""));
    // Nothing at all: closed at the first-bytes bound, without a line of its own.
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), relay->address().port);
    asio::ip::tcp::socket silent(io.io);
    silent.connect(at);
    char byte;
    std::error_code ec;
    silent.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(relay->logShows("did not finish its handshake in time"));
    // A handshake begun and left: the handshake bound ends it.
    asio::ip::tcp::socket stalled(io.io);
    stalled.connect(at);
    asio::write(stalled, asio::buffer("\x16", 1));
    stalled.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(relay->logShows("did not finish its handshake in time"));
}

// The client's relay channel on its own, against things that are not a relay.
class RelayChannel : public ::testing::Test {
protected:
    IoThread io;
    asio::ip::tcp::acceptor acceptor{io.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    HostPort here() const { return HostPort{"127.0.0.1", acceptor.local_endpoint().port()}; }
};

TEST_F(RelayChannel, WithoutAUsableTandemRelayThereIsNoRelay) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "127.0.0.1", "no-port:", "[::1"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        if (value) setenv(kRelayEnvironmentVariable, value, 1);
        else unsetenv(kRelayEnvironmentVariable);
        auto code = io.run<TandemClientError>([this](auto p) {
            connectThroughRelay(io.io, RelayRequest{"p", "d", "k"},
                                [p](TandemClientError ec, std::unique_ptr<ByteStream>) { p->set_value(ec); });
        });
        EXPECT_EQ(TANDEM_CLIENT_EC_NO_RELAY_CONFIGURED, code);
    }
    unsetenv(kRelayEnvironmentVariable);
}

TEST_F(RelayChannel, TheEnvironmentIsReadAtEachConnect) {
    const HostPort closed = here();
    acceptor.close();
    setenv(kRelayEnvironmentVariable, ("127.0.0.1:" + std::to_string(closed.port)).c_str(), 1);
    auto code = io.run<TandemClientError>([this](auto p) {
        connectThroughRelay(io.io, RelayRequest{"p", "d", "k"},
                            [p](TandemClientError ec, std::unique_ptr<ByteStream>) { p->set_value(ec); });
    });
    unsetenv(kRelayEnvironmentVariable);
    EXPECT_EQ(TANDEM_CLIENT_EC_RELAY_UNREACHABLE, code);
}

TEST_F(RelayChannel, ASilentRelayTimesOutAndACancelAborts) {
    std::vector<asio::ip::tcp::socket> held;
    std::function<void()> acceptMore = [&] {
        acceptor.async_accept([&](std::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            held.push_back(std::move(s));
            acceptMore();
        });
    };
    asio::post(io.io, acceptMore);
    auto timedOut = connectClient(io, here(), RelayRequest{"p", "d", "k"}, 300ms);
    EXPECT_EQ(TANDEM_CLIENT_EC_TIMED_OUT, await(timedOut).code);

    Cancel cancel;
    auto aborted = connectClient(io, here(), RelayRequest{"p", "d", "k"}, 60000ms, &cancel);
    cancel();
    EXPECT_EQ(TANDEM_CLIENT_EC_ABORTED, await(aborted).code);
    cancel();  // after the answer: nothing happens
    io.run<bool>([&](auto p) {
        acceptor.close();
        held.clear();
        p->set_value(true);
    });
}

TEST_F(RelayChannel, APeerThatIsNoRelayIsUnreachable) {
    asio::post(io.io, [this] {
        acceptor.async_accept([](std::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            static const std::string reply = "HTTP/1.1 400 Bad Request\r\n\r\n";
            asio::async_write(*sock, asio::buffer(reply), [sock](std::error_code, std::size_t) {
                std::error_code ignored;
                sock->close(ignored);
            });
        });
    });
    auto f = connectClient(io, here(), RelayRequest{"p", "d", "k"});
    EXPECT_EQ(TANDEM_CLIENT_EC_RELAY_UNREACHABLE, await(f).code);
}

TEST_F(RelayChannel, IdsNoRelayCouldListAreNotAttached) {
    for (const std::string& id : {std::string("\xff\xfe"), std::string(kMaxIdLength + 1, 'x')}) {
        auto f = connectClient(io, here(), RelayRequest{"p", id, "k"});
        EXPECT_EQ(TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED, await(f).code);
    }
}

}  // namespace
