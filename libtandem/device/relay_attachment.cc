#include "relay_attachment.hpp"

#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "daemon_support/log.hpp"
#include "daemon_support/log_budget.hpp"
#include "p2p/candidates.hpp"
#include "relay_protocol/backoff.hpp"
#include "relay_protocol/dial.hpp"
#include "relay_protocol/frame_io.hpp"
#include "relay_protocol/host_port.hpp"
#include "relay_protocol/relay_tls.hpp"

namespace tandem::device {

using relay::DialFailure;
using relay::DialResult;
using relay::Message;
using relay::MessageType;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kStepBound{10000};  // to attach, or to open one data connection
constexpr milliseconds kPingInterval{15000};
constexpr milliseconds kSilenceBound{45000};
// Opening at once: each is a TLS handshake with the relay, a few round trips
// long; a relay 100 ms away asked for 400 clients a second keeps about 100 open.
constexpr std::size_t kMaxDataConnections = 128;
// A spare unused for this long is closed, and another opened only with the next client.
constexpr milliseconds kSpareIdle{60000};

// What the relay sends decides how often most of these lines come.
daemon::LogBudget relayLines(64, std::chrono::milliseconds(100));
void log(const std::string& line) {
    const std::string out = relayLines.pass("relay: " + line);
    if (!out.empty()) daemon::log(daemon::LogLevel::Info, out);
}

}  // namespace

struct RelayAttachment::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context& io;
    // The relays of its fleet: it attaches to one at a time, moves on to the
    // next after a failure, and opens data connections only to these.
    std::vector<relay::HostPort> relays;
    std::vector<std::string> relayTexts;
    std::size_t current = 0;
    std::string productId, deviceId;
    bool noTokens;
    bool shareDataPorts;  // data connections share their port, so that clients can go direct
    relay::TlsContext tls;
    StreamHandler onStream;
    ClientCheck declines;

    asio::steady_timer retryTimer;
    asio::steady_timer pingTimer;
    asio::steady_timer spareTimer;
    std::shared_ptr<relay::Dial> spareDial;       // opening the spare
    std::shared_ptr<relay::TlsSocket> spare;      // held at the relay, waiting for its client
    bool sparesRefused = false;                   // by the relay of this attachment
    std::shared_ptr<relay::Dial> dialing;
    std::shared_ptr<relay::TlsSocket> control;
    std::shared_ptr<relay::FrameWriter> writer;
    std::map<relay::Dial*, std::weak_ptr<relay::Dial>> dataDials;
    std::chrono::steady_clock::time_point attachedAt, lastHeard;
    std::uint64_t generation = 0;  // of the control connection; stale handlers see a newer one
    relay::Backoff backoff;
    bool stopped = false;
    std::string lastError;

    Impl(asio::io_context& io_, const Options& options, EVP_PKEY* key, StreamHandler handler)
        : io(io_), relayTexts(options.relays), productId(options.productId),
          deviceId(options.deviceId), noTokens(options.tokens.empty()), shareDataPorts(options.p2p),
          tls(relay::makeRelayClientContext(key)), onStream(std::move(handler)), retryTimer(io_), pingTimer(io_),
          spareTimer(io_),
          backoff(milliseconds(options.relayRetryMaxMs)) {
        for (const auto& text : options.relays) {
            auto hp = relay::parseHostPort(text);
            if (!hp) throw std::runtime_error("bad relay address: " + text);
            relays.push_back(*hp);
        }
    }

    const std::string& relayText() const { return relayTexts[current]; }

    // One of its own relays, the one a relay's "open" names; none when the name is not in the list.
    std::optional<std::size_t> ownRelay(const std::string& text) const {
        auto named = relay::parseHostPort(text);
        if (!named) return std::nullopt;
        for (std::size_t i = 0; i < relays.size(); ++i)
            if (relays[i].host == named->host && relays[i].port == named->port) return i;
        return std::nullopt;
    }

    // The first message of a connection: it needs nothing from the hello.
    static relay::Dial::First say(Message m) {
        return [m = std::move(m)](const std::string&) { return std::optional<Message>(m); };
    }

    void attach() {
        if (stopped) return;
        auto self = shared_from_this();
        dialing = std::make_shared<relay::Dial>(
            io, relays[current], tls, kStepBound, say(relay::attachMessage(productId, deviceId)), [self](DialResult r) {
                self->dialing.reset();
                if (self->stopped) return;
                if (r.failure != DialFailure::None)
                    return self->retry("cannot attach to " + self->relayText() + ": " + r.detail);
                if (r.answer.type != MessageType::Ok) {
                    std::error_code ignored;
                    r.socket->lowest_layer().close(ignored);
                    return self->retry("the relay " + self->relayText() + " refused the attachment: " +
                                       (r.answer.type == MessageType::Refused ? relay::refusalName(r.answer.reason)
                                                                              : "unexpected answer"));
                }
                self->attached(std::move(r.socket));
            });
        dialing->start();
    }

    void attached(std::shared_ptr<relay::TlsSocket> socket) {
        control = std::move(socket);
        writer = std::make_shared<relay::FrameWriter>(control);
        sparesRefused = false;
        ++generation;
        attachedAt = lastHeard = std::chrono::steady_clock::now();
        lastError.clear();
        log("attached to " + relayText());
        readControl(generation);
        schedulePing(generation);
    }

    void readControl(std::uint64_t gen) {
        auto self = shared_from_this();
        relay::readFrame(control, [self, gen](std::error_code ec, relay::Parsed parsed) {
            if (self->stopped || gen != self->generation) return;
            if (ec) return self->lost("the relay " + self->relayText() + " closed the attachment");
            if (!parsed.message) return self->lost("malformed message from the relay: " + parsed.error);
            self->lastHeard = std::chrono::steady_clock::now();
            switch (parsed.message->type) {
                case MessageType::Ping: self->writer->send(relay::pongMessage()); break;
                case MessageType::Pong: break;
                case MessageType::Open:
                    self->openData(parsed.message->splice, parsed.message->relay, parsed.message->client);
                    break;
                default: return self->lost("unexpected message from the relay");
            }
            self->readControl(gen);
        });
    }

    void schedulePing(std::uint64_t gen) {
        auto self = shared_from_this();
        pingTimer.expires_after(kPingInterval);
        pingTimer.async_wait([self, gen](std::error_code ec) {
            if (ec || self->stopped || gen != self->generation) return;
            if (std::chrono::steady_clock::now() - self->lastHeard > kSilenceBound)
                return self->lost("the relay went silent");
            self->writer->send(relay::pingMessage());
            self->schedulePing(gen);
        });
    }

    // `at` names the relay that holds the client (another of its fleet), or is empty for this one.
    // `client` is the client's address, as the relay tells it.
    void openData(const std::string& splice, const std::string& at, const std::string& client) {
        const auto target = at.empty() ? std::optional<std::size_t>(current) : ownRelay(at);
        if (!target) {
            // A relay may not send the device to a host of its choosing.
            log("ignored a request to open a data connection at " + at + ", which is not one of its --relay addresses");
            return;
        }
        if (declines && declines(relayTexts[*target], client)) {
            // Not even a TLS handshake for it; this relay frees its place at once.
            if (at.empty() && writer) writer->send(relay::declineMessage(splice));
            return;
        }
        if (dataDials.size() >= kMaxDataConnections) {
            log("too many data connections opening; one client is not served");
            return;
        }
        auto self = shared_from_this();
        auto raw = std::make_shared<relay::Dial*>(nullptr);  // known once the dial exists
        auto dial = std::make_shared<relay::Dial>(
            io, relays[*target], tls, kStepBound, say(relay::acceptMessage(splice)),
            [self, raw, relayText = relayTexts[*target], client](DialResult r) {
                self->dataDials.erase(*raw);
                if (self->stopped) return;
                if (r.failure != DialFailure::None) return log("data connection failed: " + r.detail);
                if (r.answer.type != MessageType::Ok) {
                    std::error_code ignored;
                    r.socket->lowest_layer().close(ignored);
                    return log(std::string("the relay refused a data connection: ") +
                               (r.answer.type == MessageType::Refused ? relay::refusalName(r.answer.reason) : "?"));
                }
                self->deliver(std::move(r.socket), relayText, client, r.answer.observed);
            });
        *raw = dial.get();
        dataDials[dial.get()] = dial;
        if (shareDataPorts) dial->sharePort();
        dial->start();
    }

    // A spliced stream to the endpoint; a spare is opened (or replaced) once its client settled.
    // `observed`: where the relay saw this connection come from.
    void deliver(std::shared_ptr<relay::TlsSocket> socket, const std::string& relayText, const std::string& client,
                 const std::string& observed) {
        const std::string description = "relay " + relay::describePeer(socket->lowest_layer());
        std::optional<PunchOrigin> origin;
        if (shareDataPorts) origin = p2p::originOf(socket->lowest_layer(), observed);
        std::weak_ptr<Impl> weak = shared_from_this();
        const std::uint64_t gen = generation;
        RelayedClient who{relayText, client, [weak, gen] {
                              if (auto self = weak.lock(); self && gen == self->generation) self->openSpare();
                          }};
        onStream(relay::makeRelayByteStream(std::move(socket), description, std::move(origin)), std::move(who));
    }

    void openSpare() {
        if (stopped || !control || sparesRefused || spare || spareDial) return;
        auto self = shared_from_this();
        const std::uint64_t gen = generation;
        spareDial = std::make_shared<relay::Dial>(
            io, relays[current], tls, kStepBound, say(relay::standbyMessage(productId, deviceId)),
            [self, gen](DialResult r) {
                self->spareDial.reset();
                if (self->stopped || gen != self->generation) return;
                if (r.failure != DialFailure::None) return log("spare data connection failed: " + r.detail);
                self->holdSpare(std::move(r.socket), gen);
            });
        spareDial->finishWhenSent();
        if (shareDataPorts) spareDial->sharePort();
        spareDial->start();
    }

    void holdSpare(std::shared_ptr<relay::TlsSocket> socket, std::uint64_t gen) {
        spare = socket;
        auto self = shared_from_this();
        spareTimer.expires_after(kSpareIdle);
        spareTimer.async_wait([self, socket](std::error_code ec) {
            if (ec || self->spare != socket) return;
            self->closeSpare();  // no client for a while: not worth a connection at the relay
        });
        relay::readFrame(socket, [self, socket, gen](std::error_code ec, relay::Parsed parsed) {
            if (self->spare != socket) return;
            self->spare.reset();
            self->spareTimer.cancel();
            if (self->stopped || gen != self->generation) return;
            if (ec) return;  // closed by the relay: the next client goes the usual way
            if (!parsed.message) return log("malformed answer on the spare data connection: " + parsed.error);
            if (parsed.message->type == MessageType::Refused) {
                self->sparesRefused = true;
                return log(std::string("the relay refused a spare data connection: ") +
                           relay::refusalName(parsed.message->reason));
            }
            if (parsed.message->type != MessageType::Ok) return log("unexpected answer on the spare data connection");
            if (self->declines && self->declines(self->relayText(), parsed.message->client)) {
                // As for an open: no TLS for it, and the relay counts it against the client.
                std::error_code ignored;
                socket->lowest_layer().close(ignored);
                if (!parsed.message->splice.empty() && self->writer)
                    self->writer->send(relay::declineMessage(parsed.message->splice));
                return self->openSpare();
            }
            self->deliver(socket, self->relayText(), parsed.message->client, parsed.message->observed);
        });
    }

    void closeSpare() {
        spareTimer.cancel();
        // Its done handler runs inside cancel() and drops our reference.
        if (auto dial = std::move(spareDial)) dial->cancel();
        std::error_code ignored;
        if (spare) spare->lowest_layer().close(ignored);
        spare.reset();
    }

    void lost(const std::string& why) {
        closeSpare();
        std::error_code ignored;
        if (control) control->lowest_layer().close(ignored);
        control.reset();
        writer.reset();
        ++generation;
        pingTimer.cancel();
        backoff.attachmentEnded(std::chrono::steady_clock::now() - attachedAt);
        retry(why);
    }

    void retry(const std::string& why) {
        if (stopped) return;
        // One line per distinct cause, so a relay that stays down does not flood the log.
        if (why != lastError) log(why + "; retrying");
        lastError = why;
        // The next relay of the fleet: the one that failed may be gone for good.
        current = (current + 1) % relays.size();
        retryTimer.expires_after(backoff.next());
        auto self = shared_from_this();
        retryTimer.async_wait([self](std::error_code ec) {
            if (!ec) self->attach();
        });
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        retryTimer.cancel();
        pingTimer.cancel();
        closeSpare();
        if (dialing) dialing->cancel();
        dialing.reset();
        std::error_code ignored;
        if (control) control->lowest_layer().close(ignored);
        control.reset();
        auto dials = std::move(dataDials);
        dataDials.clear();
        for (auto& [raw, weak] : dials)
            if (auto d = weak.lock()) d->cancel();
    }
};

RelayAttachment::RelayAttachment(asio::io_context& io, const Options& options, EVP_PKEY* key, StreamHandler onStream)
    : impl_(std::make_shared<Impl>(io, options, key, std::move(onStream))) {}

RelayAttachment::~RelayAttachment() { impl_->stop(); }

void RelayAttachment::declineWhen(ClientCheck check) { impl_->declines = std::move(check); }

void RelayAttachment::start() {
    if (impl_->relays.empty()) return;
    if (impl_->noTokens) log("no --token or --token-file: every client that comes through the relay will be refused");
    asio::post(impl_->io, [impl = impl_] { impl->attach(); });
}

void RelayAttachment::stop() { impl_->stop(); }

bool RelayAttachment::attached() const { return impl_->control != nullptr; }

}  // namespace tandem::device
