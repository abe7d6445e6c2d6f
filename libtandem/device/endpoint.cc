#include "endpoint.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "daemon_support/log.hpp"
#include "daemon_support/file_limit.hpp"
#include "daemon_support/handshake_gate.hpp"
#include "daemon_support/log_budget.hpp"
#include "p2p/candidates.hpp"
#include "p2p/punch.hpp"
#include "daemon_support/penalty_box.hpp"
#include "session/session.hpp"
#include "tls/tls_channel.hpp"
#include "tls/tls_config.hpp"
#include "tls/token_proof.hpp"
#include "tunnel/plain_io_pool.hpp"

namespace tandem::device {

namespace {

constexpr auto kSummaryInterval = std::chrono::seconds(10);

// Streams may hold 128 MiB in all, less on a small machine (an eighth of it).
std::size_t defaultStreamMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    std::uint64_t budget = std::uint64_t(128) << 20;
    // In 64 bits: a 32-bit board's pages times their size can pass 4 GiB.
    if (pages > 0 && size > 0) budget = std::min(budget, std::uint64_t(pages) * std::uint64_t(size) / 8);
    return static_cast<std::size_t>(std::max(budget, std::uint64_t(4) << 20));
}

// One round of dials to a relayed client that goes direct.
constexpr std::chrono::milliseconds kPunchBound{3000};
// How long shutdown waits for clients to answer the goaway.
constexpr auto kShutdownBound = std::chrono::milliseconds(2000);
// Pending handshakes from the LAN: a socket and a few KiB each, so many can
// wait (a slow client among a flood still gets its turn), within a quarter
// of the open-file limit.
std::size_t directHandshakes(std::size_t maxConnections) {
    rlimit r{};
    std::size_t files = 4096;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) files = static_cast<std::size_t>(r.rlim_cur);
    return std::max(maxConnections, std::min<std::size_t>(1024, files / 4));
}

// Out of descriptors with none to take back: how long the acceptor rests.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How often a drain looks for connections whose streams have all ended.
constexpr auto kDrainPoll = std::chrono::milliseconds(100);

const char* outcomeText(wire::Code code) {
    switch (code) {
        case wire::Code::Ok: return "accepted";
        case wire::Code::WrongDevice: return "refused: wrong device";
        case wire::Code::TokenRejected: return "refused: token rejected";
        case wire::Code::DeviceBusy: return "refused: too many connections";
        case wire::Code::UnsupportedVersion: return "refused: unsupported protocol version";
        default: return "refused";
    }
}

// The library's text for a code, then what caused it when that is known.
std::string cause(TandemClientError code, const std::string& detail) {
    std::string text = tandem_client_error_get_message(code);
    if (!detail.empty()) text += ": " + detail;
    return text;
}

}  // namespace

struct Endpoint::Impl : std::enable_shared_from_this<Impl> {
    struct Client {
        std::uint64_t id = 0;
        std::string peer;
        const char* route = "direct";
        std::shared_ptr<tls::TlsChannel> tls;
        std::shared_ptr<session::Session> session;
        std::unique_ptr<asio::steady_timer> timer;
        bool established = false;
        bool closing = false;  // ended, its transport still flushing or waiting for the peer
        wire::Code answer = wire::Code::Ok;  // what the hello got
        bool answered = false;
        bool viaRelay = false;
        std::uint64_t ticket = 0;  // in its handshake gate until established
        std::string guesser;       // relayed: whose failed tokens count together; empty: nobody's
        std::string guesserPrefix; // relayed: the same for the guesser's whole prefix
        std::function<void()> settled;
        std::string client;        // relayed: the client's address as the relay tells it
        // Relayed over a data connection whose port is shared: the client may go direct.
        std::optional<PunchOrigin> origin;
        std::string requiredClient;  // punched: the client the relayed session showed, by fingerprint
        std::vector<asio::ip::tcp::endpoint> punchTargets;  // from the client's last answered offer
        std::uint8_t punchAttempt = 0;
        std::shared_ptr<p2p::Punch> punch;
    };

    Impl(asio::io_context& io, const Options& options, EVP_PKEY* key)
        : io(io), options(options), acceptor(io), acceptPause(io), shutdownTimer(io) {
        setHandshakeLimits(limits);
        session::StreamBudget::Limits memory;
        memory.total = options.streamMemory ? options.streamMemory : defaultStreamMemory();
        // No one session may take much: an attacker needs half the connection
        // slots to use it all, and a session's share still holds 64 streams.
        memory.perSession = std::max(memory.initial * 64, memory.total / 32);
        streamBudget = session::StreamBudget::create(memory);
        ssl = tls::makeServerContext(key, options.deviceId);
        if (!ssl) throw std::runtime_error("cannot make a TLS context from the device key");
    }

    asio::io_context& io;
    Options options;
    tls::SslCtx ssl;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer acceptPause;
    std::uint64_t acceptsShort = 0;  // accepts that failed for want of descriptors
    std::uint64_t lingeringShed = 0;
    daemon::LogBudget shortLines{1, kSummaryInterval};
    // Every connection's lines come from whoever connects: a flood of them
    // must not become a flood of log.
    daemon::LogBudget connectionLines{64, std::chrono::milliseconds(100)};
    std::uint16_t boundPort = 0;
    StreamAcceptor streamAcceptor;
    std::shared_ptr<session::StreamBudget> streamBudget;
    // Failed token proofs per relayed source: slowed where the relay names
    // the client, only summarised where it does not.
    daemon::PenaltyBox tokenFailures;
    std::uint64_t shutOutCloses = 0, reportedShutOut = 0;
    std::chrono::steady_clock::time_point lastShutOutReport{};
    HandshakeLimits limits;
    daemon::HandshakeGate lanGate{{}};
    daemon::HandshakeGate relayGate{{}};
    std::uint64_t reportedDrops = 0;
    std::chrono::steady_clock::time_point lastDropReport{};
    session::SessionConfig sessionConfig;
    std::map<std::uint64_t, Client> clients;
    std::uint64_t nextId = 1;
    std::size_t established = 0;
    std::size_t closing = 0;
    std::set<std::uint64_t> lingering;  // ids of ended sessions still closing, oldest first
    bool shuttingDown = false;
    bool draining = false;
    std::chrono::steady_clock::time_point drainDeadline;
    std::vector<std::function<void()>> shutdownDone;
    asio::steady_timer shutdownTimer;

    void setHandshakeLimits(const HandshakeLimits& l) {
        limits = l;
        lanGate.setLimits({directHandshakes(options.maxConnections), 16, 64, 0, 24});
        // Every relayed client comes from the relay's one address: refusing
        // at random there would refuse good clients as often as bad.
        relayGate.setLimits({l.relayed, l.relayed, l.relayed, l.relayed, 24});
    }

    void log(const Client& c, const std::string& what) {
        const std::string line = connectionLines.pass("connection " + std::to_string(c.id) + " from " + c.peer + " (" +
                                                      c.route + "): " + what);
        if (!line.empty()) daemon::log(daemon::LogLevel::Info, line);
    }

    void acceptLoop() {
        auto self = shared_from_this();
        acceptor.async_accept([self](const std::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted || self->shuttingDown) return;
            if (!ec) {
                std::error_code ignored;
                const std::string source = socket.remote_endpoint(ignored).address().to_string();
                Arrival arrival;
                arrival.source = source;
                self->take(makeTcpByteStream(std::move(socket), &tunnel::PlainIoPool::nextForConnection),
                           std::move(arrival));
            } else if (daemon::outOfDescriptors(ec)) {
                // The connection stays queued and the next accept fails at
                // once: retrying now would spin. Sessions that only linger
                // give theirs back first; with none, the acceptor rests.
                return self->shortOfDescriptors(ec);
            }
            self->acceptLoop();
        });
    }

    void shortOfDescriptors(const std::error_code& ec) {
        ++acceptsShort;
        const std::size_t shed = shedLingering(lingering.size());
        const std::string line = shortLines.pass(
            "cannot accept: " + daemon::describeSocketFailure(ec) + "; " + std::to_string(acceptsShort) +
            " accepts have waited for descriptors, " + std::to_string(lingeringShed) +
            " closing connections were cut short to give theirs back (" + std::to_string(clients.size()) +
            " connections held)");
        if (!line.empty()) daemon::log(daemon::LogLevel::Warning, line);
        if (shed > 0) return acceptLoop();
        std::weak_ptr<Impl> weak = shared_from_this();
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([weak](const std::error_code& tec) {
            auto self = weak.lock();
            if (!tec && self && !self->shuttingDown) self->acceptLoop();
        });
    }

    // Closes at once up to `count` of the oldest sessions that ended and are
    // still waiting for their peer to close; returns how many it closed.
    std::size_t shedLingering(std::size_t count) {
        std::size_t shed = 0;
        while (shed < count && !lingering.empty()) {
            const std::uint64_t id = *lingering.begin();
            lingering.erase(lingering.begin());
            auto it = clients.find(id);
            if (it == clients.end() || !it->second.closing || !it->second.session) continue;
            auto session = it->second.session;
            session->abort(TANDEM_CLIENT_EC_CONNECTION_CLOSED);
            ++shed;
            ++lingeringShed;
        }
        return shed;
    }

    // Connections through the relay have a table of their own: whoever holds
    // a server key must not be able to fill the one of the LAN's clients.
    daemon::HandshakeGate& gateFor(bool viaRelay) { return viaRelay ? relayGate : lanGate; }

    // How a connection came. Where the relay did not name the client, its
    // clients' failed tokens are counted only: they all share one address.
    struct Arrival {
        bool viaRelay = false;
        std::string source;   // for the handshake gate's per-source bound
        std::string client;   // relayed: the client's address as the relay tells it
        std::string guesser;  // relayed: whose failed tokens count together; empty: nobody's
        std::function<void()> settled;
        std::string requiredClient;  // punched: only this client (fingerprint) is served
        std::string guesserPrefix;   // relayed: whose failed tokens count together by prefix
    };

    // Whose failed tokens count together for a relayed client: its address
    // (an IPv6 /64), and its prefix, each per relay.
    static std::pair<std::string, std::string> guessersOf(const std::string& relay, const std::string& client) {
        if (client.empty()) return {};
        return {"client " + daemon::PenaltyBox::sourceOf(client) + " via relay " + relay,
                "client " + daemon::PenaltyBox::prefixOf(client) + " via relay " + relay};
    }

    void take(std::unique_ptr<ByteStream> stream, Arrival arrival) {
        const bool viaRelay = arrival.viaRelay;
        const std::string& source = arrival.source;
        std::string& guesser = arrival.guesser;
        auto& settled = arrival.settled;
        if (shuttingDown || draining || !stream) {
            if (stream) stream->close();
            if (settled) settled();
            return;
        }
        if (!guesser.empty() && tokenFailures.shutOut(guesser, arrival.guesserPrefix)) {
            // Before any TLS work: the source waits out its penalty.
            stream->close();
            noteShutOut(guesser);
            if (settled) settled();
            return;
        }
        const std::uint64_t id = nextId++;
        std::weak_ptr<Impl> weak = shared_from_this();
        const std::uint64_t ticket = gateFor(viaRelay).admit(
            source,
            [weak, id] {
                if (auto self = weak.lock()) self->dropPending(id, nullptr);
            },
            [weak, id]() -> std::uint64_t {
                // Steps of the handshake, then bytes of the hello.
                auto self = weak.lock();
                if (!self) return 0;
                auto it = self->clients.find(id);
                if (it == self->clients.end() || !it->second.tls) return 0;
                const auto& tls = *it->second.tls;
                return tls.handshakeMessages() + (tls.handshakeMessages() > 1 ? tls.bytesReceived() : 0);
            });
        noteDrops();
        if (ticket == 0) {
            // Refused at random: the table is filling up.
            stream->close();
            if (settled) settled();
            return;
        }
        Client& c = clients[id];
        c.id = id;
        c.ticket = ticket;
        c.viaRelay = viaRelay;
        c.guesser = std::move(guesser);
        c.guesserPrefix = std::move(arrival.guesserPrefix);
        c.settled = std::move(settled);
        c.peer = stream->describe();
        if (!arrival.client.empty()) c.peer += ", client " + arrival.client;
        c.client = arrival.client;
        c.route = !arrival.requiredClient.empty() ? "p2p" : viaRelay ? "relay" : "direct";
        if (viaRelay && options.p2p) c.origin = stream->punchOrigin();
        c.requiredClient = std::move(arrival.requiredClient);
        c.tls = tls::TlsChannel::makeServer(std::move(stream), ssl.get());
        if (!c.tls) {
            gateFor(viaRelay).release(ticket);
            settle(c);
            clients.erase(id);
            return;
        }
        // Two deadlines: a short one for the first bytes, so that silent
        // sockets go soon, and one for the handshake and the hello together.
        c.timer = std::make_unique<asio::steady_timer>(io, limits.firstBytes);
        c.timer->async_wait([weak, id](const std::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            auto it = self->clients.find(id);
            if (it == self->clients.end() || it->second.established || it->second.closing) return;
            if (it->second.tls->bytesReceived() == 0) return self->dropPending(id, "sent nothing in time");
            it->second.timer->expires_after(self->limits.handshake - self->limits.firstBytes);
            it->second.timer->async_wait([weak, id](const std::error_code& ec2) {
                auto self2 = weak.lock();
                if (ec2 || !self2) return;
                auto it2 = self2->clients.find(id);
                if (it2 == self2->clients.end() || it2->second.established || it2->second.closing) return;
                self2->dropPending(id, "did not finish its handshake and hello in time");
            });
        });
        c.tls->handshake([weak, id, viaRelay](TandemClientError code) {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->clients.find(id);
            if (it == self->clients.end()) return;
            if (code != TANDEM_CLIENT_EC_OK) {
                self->log(it->second, "handshake failed (" + cause(code, it->second.tls->failure()) + ")");
                it->second.tls->close();
                self->remove(id);
                return;
            }
            // A punched path may reach anyone at that address: only the relayed session's client goes on.
            if (!it->second.requiredClient.empty() && it->second.tls->peerFingerprint() != it->second.requiredClient) {
                self->log(it->second, "another client than the relayed one answered; closed");
                it->second.tls->close();
                self->remove(id);
                return;
            }
            self->startSession(it->second, viaRelay);
        });
    }

    // Ends a connection that has not passed its hello. `why` null: dropped
    // to make room, which the summary counts instead of a line each.
    void dropPending(std::uint64_t id, const char* why) {
        auto it = clients.find(id);
        if (it == clients.end() || it->second.established || it->second.closing) return;
        if (why) log(it->second, why);
        if (it->second.session) {
            // Its done callback retires it; the abort closes the transport at once.
            auto session = it->second.session;
            session->abort(TANDEM_CLIENT_EC_TIMED_OUT);
            return;
        }
        it->second.tls->close();
        remove(id);
    }

    std::size_t maxLingering() const { return std::max<std::size_t>(16, options.maxConnections); }

    static void settle(Client& c) {
        auto settled = std::move(c.settled);
        c.settled = nullptr;
        if (settled) settled();
    }

    void noteShutOut(const std::string& guesser) {
        ++shutOutCloses;
        const auto now = std::chrono::steady_clock::now();
        if (reportedShutOut != 0 && now - lastShutOutReport < kSummaryInterval) return;
        daemon::log(daemon::LogLevel::Warning,
                    "closed " + std::to_string(shutOutCloses - reportedShutOut) +
                        " relayed connection(s) before TLS from sources whose tokens keep failing (the last: " +
                        guesser + ")");
        reportedShutOut = shutOutCloses;
        lastShutOutReport = now;
    }

    // One line at most every few seconds while the tables overflow.
    void noteDrops() {
        const std::uint64_t total = lanGate.dropped() + relayGate.dropped() + lanGate.refused();
        if (total == reportedDrops) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastDropReport < kSummaryInterval && reportedDrops != 0) return;
        daemon::log(daemon::LogLevel::Warning,
                    std::to_string(total - reportedDrops) +
                        " pending handshakes dropped to make room, or refused while the table fills (" +
                        std::to_string(lanGate.pending()) + " direct and " + std::to_string(relayGate.pending()) +
                        " relayed pending now; " + std::to_string(lanGate.refused()) + " refused since the start)");
        reportedDrops = total;
        lastDropReport = now;
    }

    void startSession(Client& c, bool viaRelay) {
        const std::uint64_t id = c.id;
        c.session = session::Session::create(c.tls, session::Session::Role::Device, sessionConfig);
        std::weak_ptr<Impl> weak = shared_from_this();
        session::Session::DeviceHooks hooks;
        // The session owns the channel and runs this hook: the pointer outlives every call.
        const tls::TlsChannel* channel = c.tls.get();
        hooks.hello = [weak, viaRelay, id, channel](const wire::ClientHello& hello) {
            wire::HelloReply reply;
            auto self = weak.lock();
            if (!self) {
                reply.code = wire::Code::ShuttingDown;
                return reply;
            }
            reply.productId = self->options.productId;
            reply.deviceId = self->options.deviceId;
            reply.code = self->check(hello, viaRelay, *channel);
            auto it = self->clients.find(id);
            if (it != self->clients.end()) {
                it->second.answer = reply.code;
                it->second.answered = true;
            }
            return reply;
        };
        hooks.offers = [weak](const std::string& service) {
            auto self = weak.lock();
            return self && self->options.services.count(service) > 0;
        };
        hooks.reserve = [budget = streamBudget, id](std::size_t wanted) { return budget->reserve(id, wanted); };
        if (c.origin) {
            hooks.punchOffer = [weak, id](const wire::PunchOffer& offer) {
                auto self = weak.lock();
                return self ? self->answerPunch(id, offer) : wire::PunchAnswer{offer.attempt, wire::Code::ShuttingDown, {}};
            };
            hooks.punchGo = [weak, id](std::uint8_t attempt) {
                if (auto self = weak.lock()) self->punch(id, attempt);
            };
        }
        hooks.accept = [weak, id](const std::string& service, std::shared_ptr<session::Stream> stream) {
            auto self = weak.lock();
            if (self && self->streamAcceptor && !self->draining) self->streamAcceptor(id, service, std::move(stream));
            else stream->reset();
        };
        c.session->setEndCallback([weak, id](TandemClientError why) {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->clients.find(id);
            if (it == self->clients.end()) return;
            const auto& session = it->second.session;
            self->log(it->second, "closed (" + cause(why, session ? session->endDetail() : std::string()) + ")");
            self->retire(id);
        });
        c.session->startDevice(std::move(hooks), [weak, id](TandemClientError code, const wire::ClientHello&) {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->clients.find(id);
            if (it == self->clients.end()) return;
            Client& client = it->second;
            self->gateFor(client.viaRelay).release(client.ticket);
            settle(client);
            if (code == TANDEM_CLIENT_EC_OK) {
                client.established = true;
                self->established++;
                self->log(client, "accepted, client " + client.tls->peerFingerprint());
                return;
            }
            if (client.answered && client.answer == wire::Code::TokenRejected) {
                // Guesses come in bursts: a line per interval, with the count.
                const std::string& source = client.guesser.empty() ? std::string(client.route) : client.guesser;
                if (auto summary = self->tokenFailures.failed(source, client.guesserPrefix)) {
                    std::string line = outcomeText(client.answer);
                    if (summary->failures > 1)
                        line += " (" + std::to_string(summary->failures) + " rejected tokens from " + source +
                                " since the last line)";
                    // Without the client's address every relayed client is
                    // one source: shutting it out would shut out them all.
                    if (!client.guesser.empty() && summary->shutOut.count() > 0)
                        line += "; its relayed connections are closed for " + std::to_string(summary->shutOut.count()) +
                                " ms";
                    self->log(client, line);
                }
            } else if (client.answered) {
                self->log(client, outcomeText(client.answer));
            }
            else
                self->log(client, "ended before the hello (" +
                                      cause(code, client.session ? client.session->endDetail() : std::string()) + ")");
            // The session closes itself after a refusal.
            self->retire(id);
        });
    }

    wire::PunchAnswer answerPunch(std::uint64_t id, const wire::PunchOffer& offer) {
        wire::PunchAnswer answer{offer.attempt, wire::Code::StreamRefused, {}};
        auto it = clients.find(id);
        if (shuttingDown || it == clients.end() || !it->second.established || !it->second.origin) return answer;
        Client& c = it->second;
        if (c.punch) return answer;  // one round at a time
        c.punchTargets = p2p::dialableOf(offer.candidates);
        c.punchAttempt = offer.attempt;
        if (c.punchTargets.empty()) return answer;
        answer.code = wire::Code::Ok;
        answer.candidates = p2p::ownCandidates(c.origin->observed, c.origin->local.port());
        return answer;
    }

    // Dials the client's candidates from the data connection's port; what
    // connects is served as the relayed client would be, with its proof.
    void punch(std::uint64_t id, std::uint8_t attempt) {
        auto it = clients.find(id);
        if (shuttingDown || it == clients.end() || !it->second.established || !it->second.origin) return;
        Client& c = it->second;
        if (c.punch || c.punchTargets.empty() || attempt != c.punchAttempt) return;
        auto targets = std::move(c.punchTargets);
        c.punchTargets.clear();
        std::weak_ptr<Impl> weak = shared_from_this();
        c.punch = p2p::Punch::start(
            io.get_executor(), c.origin->local.port(), std::move(targets), kPunchBound,
            [weak, id](asio::ip::tcp::socket socket) {
                if (auto self = weak.lock()) self->takePunched(id, std::move(socket));
                else {
                    std::error_code ignored;
                    socket.close(ignored);
                }
            },
            [weak, id] {
                auto self = weak.lock();
                if (!self) return;
                auto ended = self->clients.find(id);
                if (ended != self->clients.end()) ended->second.punch.reset();
            });
    }

    void takePunched(std::uint64_t relayedId, asio::ip::tcp::socket socket) {
        auto it = clients.find(relayedId);
        std::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (it == clients.end() || !it->second.established || ec) {
            socket.close(ec);
            return;
        }
        const Client& relayed = it->second;
        Arrival arrival{true, remote.address().to_string(), relayed.client, relayed.guesser, {}, relayed.tls->peerFingerprint(),
                        relayed.guesserPrefix};
        take(makeTcpByteStream(std::move(socket), &tunnel::PlainIoPool::nextForConnection), std::move(arrival));
    }

    wire::Code check(const wire::ClientHello& hello, bool viaRelay, const tls::TlsChannel& channel) {
        if (shuttingDown || draining) return wire::Code::ShuttingDown;
        // Ids are checked when the client names them: a direct candidate knows none.
        if (!hello.productId.empty() && hello.productId != options.productId) return wire::Code::WrongDevice;
        if (!hello.deviceId.empty() && hello.deviceId != options.deviceId) return wire::Code::WrongDevice;
        // The proof is bound to this TLS session: one made for whoever
        // terminated the client's TLS in our place does not match here.
        if (viaRelay &&
            !tls::tokenProofMatches(channel, options.tokens, hello.productId, hello.deviceId, hello.proof))
            return wire::Code::TokenRejected;
        if (established >= options.maxConnections) return wire::Code::DeviceBusy;
        return wire::Code::Ok;
    }

    // An ended session is kept until its transport is closed: shutdown waits
    // for its goaway, and its connection counts until then.
    void retire(std::uint64_t id) {
        auto it = clients.find(id);
        if (it == clients.end() || it->second.closing) return;
        Client& c = it->second;
        gateFor(c.viaRelay).release(c.ticket);
        settle(c);
        if (c.established) {
            c.established = false;
            established--;
        }
        c.closing = true;
        closing++;
        if (c.punch) c.punch->cancel();
        lingering.insert(id);
        std::weak_ptr<Impl> weak = shared_from_this();
        c.session->whenClosed([weak, id] {
            if (auto self = weak.lock()) self->remove(id);
        });
        // Ended sessions wait a moment for their peer; a flood of them must
        // not hold more descriptors than the live ones may.
        if (closing > maxLingering()) shedLingering(closing - maxLingering());
    }

    void remove(std::uint64_t id) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        if (it->second.established) established--;
        if (it->second.closing) closing--;
        lingering.erase(id);
        if (it->second.timer) it->second.timer->cancel();
        // A relayed client that goes before it proves a token (one who holds
        // a server key, connects and leaves) costs its source as a wrong token does.
        if (!it->second.established && !it->second.answered && !it->second.guesser.empty())
            tokenFailures.failed(it->second.guesser, it->second.guesserPrefix);
        gateFor(it->second.viaRelay).release(it->second.ticket);
        auto settled = std::move(it->second.settled);
        clients.erase(it);
        if (settled) settled();
        if (shuttingDown && clients.empty()) finishShutdown();
    }

    void shutdown(std::function<void()> done) {
        if (done) shutdownDone.push_back(std::move(done));
        if (shuttingDown) return;
        shuttingDown = true;
        std::error_code ignored;
        acceptor.close(ignored);
        acceptPause.cancel();
        if (clients.empty()) {
            finishShutdown();
            return;
        }
        std::weak_ptr<Impl> weak = shared_from_this();
        shutdownTimer.expires_after(kShutdownBound);
        shutdownTimer.async_wait([weak](const std::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self) self->finishShutdown();
        });
        std::vector<std::uint64_t> ids;
        for (auto& [id, c] : clients) ids.push_back(id);
        for (auto id : ids) {
            auto it = clients.find(id);
            if (it == clients.end()) continue;
            if (it->second.session) {
                auto session = it->second.session;
                session->close(wire::Code::ShuttingDown, [weak, id] {
                    if (auto self = weak.lock()) self->remove(id);
                });
            } else {
                it->second.tls->close();
                remove(id);
            }
        }
    }

    void drain(std::chrono::milliseconds timeout, std::function<void()> done) {
        if (shuttingDown) return shutdown(std::move(done));
        if (done) shutdownDone.push_back(std::move(done));
        if (draining) return;
        draining = true;
        drainDeadline = std::chrono::steady_clock::now() + timeout;
        std::error_code ignored;
        acceptor.close(ignored);
        drainStep();
    }

    // Connections without streams go now; the rest when theirs end or at the deadline.
    void drainStep() {
        if (shuttingDown) return;
        if (clients.empty()) return finishShutdown();
        if (std::chrono::steady_clock::now() >= drainDeadline) return shutdown(nullptr);
        std::vector<std::uint64_t> idle;
        for (auto& [id, c] : clients)
            if (c.established && !c.closing && c.session && c.session->streamCount() == 0) idle.push_back(id);
        std::weak_ptr<Impl> weak = shared_from_this();
        for (auto id : idle) {
            auto session = clients[id].session;
            retire(id);
            session->close(wire::Code::ShuttingDown);
        }
        shutdownTimer.expires_after(kDrainPoll);
        shutdownTimer.async_wait([weak](const std::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self) self->drainStep();
        });
    }

    std::size_t openStreams() const {
        std::size_t n = 0;
        for (const auto& [id, c] : clients)
            if (c.session) n += c.session->streamCount();
        return n;
    }

    void finishShutdown() {
        shutdownTimer.cancel();
        auto done = std::move(shutdownDone);
        shutdownDone.clear();
        for (auto& d : done) asio::post(io, std::move(d));
    }
};

Endpoint::Endpoint(asio::io_context& io, const Options& options, EVP_PKEY* key)
    : impl_(std::make_shared<Impl>(io, options, key)) {}

Endpoint::~Endpoint() {
    // Closing a session calls back into remove(): iterate over a copy.
    auto clients = std::move(impl_->clients);
    impl_->clients.clear();
    for (auto& [id, c] : clients) {
        if (c.session) c.session->abort(TANDEM_CLIENT_EC_CONNECTION_CLOSED);
        else if (c.tls) c.tls->close();
    }
}

void Endpoint::setStreamAcceptor(StreamAcceptor acceptor) { impl_->streamAcceptor = std::move(acceptor); }

void Endpoint::setSessionConfig(const session::SessionConfig& config) { impl_->sessionConfig = config; }

void Endpoint::start() {
    std::error_code ec;
    auto address = asio::ip::make_address(impl_->options.listenAddress, ec);
    if (ec) throw std::runtime_error("bad listen address: " + impl_->options.listenAddress);
    asio::ip::tcp::endpoint ep(address, impl_->options.listenPort);
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + impl_->options.listenAddress + ":" +
                                 std::to_string(impl_->options.listenPort) + ": " + ec.message());
    impl_->boundPort = a.local_endpoint().port();
    impl_->acceptLoop();
}

std::uint16_t Endpoint::port() const {
    return impl_->boundPort ? impl_->boundPort : impl_->options.listenPort;
}

void Endpoint::acceptStream(std::unique_ptr<tandem::ByteStream> stream, bool viaRelay) {
    // Everything through the relay comes from the relay's one address.
    Impl::Arrival arrival;
    arrival.viaRelay = viaRelay;
    arrival.source = viaRelay ? "relay" : "other";
    impl_->take(std::move(stream), std::move(arrival));
}

void Endpoint::acceptRelayed(std::unique_ptr<tandem::ByteStream> stream, const std::string& relay,
                             const std::string& client, std::function<void()> settled) {
    // A relay that names the client lets one guesser be slowed without
    // shutting out the relay's other clients.
    auto [guesser, prefix] = Impl::guessersOf(relay, client);
    impl_->take(std::move(stream),
                Impl::Arrival{true, "relay", client, std::move(guesser), std::move(settled), {}, std::move(prefix)});
}

bool Endpoint::declinesRelayed(const std::string& relay, const std::string& client) {
    const auto [guesser, prefix] = Impl::guessersOf(relay, client);
    if (guesser.empty() || !impl_->tokenFailures.shutOut(guesser, prefix)) return false;
    impl_->noteShutOut(guesser);
    return true;
}

void Endpoint::setHandshakeLimits(const HandshakeLimits& limits) { impl_->setHandshakeLimits(limits); }

std::size_t Endpoint::connectionCount() const { return impl_->established; }

void Endpoint::shutdown(std::function<void()> done) { impl_->shutdown(std::move(done)); }

void Endpoint::drain(std::chrono::milliseconds timeout, std::function<void()> done) {
    impl_->drain(timeout, std::move(done));
}

void Endpoint::setTokens(std::vector<std::string> tokens) { impl_->options.tokens = std::move(tokens); }

std::size_t Endpoint::streamCount() const { return impl_->openStreams(); }

}  // namespace tandem::device
