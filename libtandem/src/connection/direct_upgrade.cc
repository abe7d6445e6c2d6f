/*
 * Drives the upgrade as a chain of callbacks: round sends an offer, onAnswer starts the punch,
 * onPunched turns each connected socket into a channel attempt, and finish ends everything. A
 * round is over when the punch has ended and no attempt is left, whichever comes last, and a timer
 * then starts the next one. finished_ is the gate they share: once it is set, late callbacks start
 * nothing new and close a session they are handed. The callbacks hold a shared reference, which
 * keeps the object alive while work is pending.
 */
#include "connection/direct_upgrade.hpp"

#include <openssl/crypto.h>

#include "p2p/candidates.hpp"

namespace tandem::connection {

namespace {
// Between rounds, so that the routers' entries of the last one are not in the way.
constexpr std::chrono::milliseconds kRoundGap{200};
}  // namespace

std::shared_ptr<DirectUpgrade> DirectUpgrade::start(asio::io_context& io, std::shared_ptr<session::Session> relayed,
                                                    DirectPlan plan, Done done) {
    std::shared_ptr<DirectUpgrade> u(new DirectUpgrade(io, relayed, std::move(plan), std::move(done)));
    auto origin = relayed ? relayed->punchOrigin() : std::nullopt;
    // Without a shared port there is nothing to dial from: the object comes back already finished,
    // done never runs and cancel has no effect.
    if (!origin) {
        u->finished_ = true;
        return u;
    }
    u->origin_ = *origin;
    // Posted, so that a caller on the I/O thread has the returned pointer before the first round
    // runs.
    asio::post(io, [u] { u->round(); });
    return u;
}

DirectUpgrade::DirectUpgrade(asio::io_context& io, std::shared_ptr<session::Session> relayed, DirectPlan plan,
                             Done done)
    : io_(io), relayed_(relayed), plan_(std::move(plan)), done_(std::move(done)), timer_(io) {}

DirectUpgrade::~DirectUpgrade() { OPENSSL_cleanse(plan_.token.data(), plan_.token.size()); }

void DirectUpgrade::round() {
    if (finished_) return;
    auto relayed = relayed_.lock();
    // attempt_ counts the offers already made: with rounds = 3, the fourth call sees 3 >= 3 and
    // gives up.
    if (!relayed || !relayed->established() || attempt_ >= plan_.rounds) return finish(nullptr);
    wire::PunchOffer offer;
    offer.attempt = ++attempt_;
    offer.candidates = p2p::ownCandidates(origin_.observed, origin_.local.port());
    offered_ = std::chrono::steady_clock::now();
    roundOver_ = false;
    auto self = shared_from_this();
    relayed->punchOffer(offer, [self](TandemClientError code, const wire::PunchAnswer& answer) {
        self->onAnswer(code, answer);
    });
}

void DirectUpgrade::onAnswer(TandemClientError code, const wire::PunchAnswer& answer) {
    if (finished_) return;
    auto relayed = relayed_.lock();
    // A device that will not punch says so once: no more rounds.
    if (code != TANDEM_CLIENT_EC_OK || answer.code != wire::Code::Ok || answer.attempt != attempt_ || !relayed)
        return finish(nullptr);
    auto targets = p2p::dialableOf(answer.candidates);
    if (targets.empty()) return finish(nullptr);
    // The measured time includes the device's own delay in answering; 80 ms here makes this side
    // dial 40 ms after the go.
    const auto rtt = std::chrono::steady_clock::now() - offered_;
    relayed->punchGo(attempt_);
    auto self = shared_from_this();
    // The go takes half a round trip to reach the device, which dials at
    // once; this side listens from now and dials then.
    punch_ = p2p::Punch::start(
        io_.get_executor(), origin_.local.port(), std::move(targets), plan_.roundBound,
        [self](asio::ip::tcp::socket socket) { self->onPunched(std::move(socket)); }, [self] { self->onRoundOver(); },
        rtt / 2);
}

void DirectUpgrade::onPunched(asio::ip::tcp::socket socket) {
    if (finished_) return;
    // One punch may deliver several sockets, so each attempt gets its own id and they run side by
    // side.
    const std::uint64_t id = nextAttempt_++;
    auto self = shared_from_this();
    // A copy, as later attempts need the plan's token too.
    std::string token = plan_.token;
    auto attempt = ChannelAttempt::create(io_, plan_.identity, plan_.hello, std::move(token), plan_.attemptBound,
                                          [self, id](TandemClientError code, std::shared_ptr<session::Session> s) {
                                              self->onAttempt(id, code, std::move(s));
                                          });
    attempt->requirePeer(plan_.deviceFingerprint);
    // Stored before it connects, so that onRoundOver sees it as running and waits for it.
    attempts_[id] = attempt;
    attempt->connectSocket(std::move(socket));
}

void DirectUpgrade::onRoundOver() {
    punch_.reset();
    roundOver_ = true;
    // With attempts still running no timer is set; the last one to fail calls this again from
    // onAttempt.
    if (finished_ || !attempts_.empty()) return;
    auto self = shared_from_this();
    timer_.expires_after(kRoundGap);
    timer_.async_wait([self](const std::error_code& ec) {
        if (!ec) self->round();
    });
}

void DirectUpgrade::onAttempt(std::uint64_t id, TandemClientError code, std::shared_ptr<session::Session> session) {
    attempts_.erase(id);
    if (finished_) {
        if (session) session->close(wire::Code::Closed);
        return;
    }
    if (code == TANDEM_CLIENT_EC_OK && session) return finish(std::move(session));
    // This path led elsewhere (another host, another device): the round may still bring one.
    if (attempts_.empty() && roundOver_) onRoundOver();
}

void DirectUpgrade::finish(std::shared_ptr<session::Session> session) {
    if (finished_) {
        if (session) session->close(wire::Code::Closed);
        return;
    }
    // Set before the cancels below, so that whatever they call back returns early.
    finished_ = true;
    timer_.cancel();
    if (punch_) punch_->cancel();
    // Moved out first: an attempt reporting back from its cancel would otherwise erase from the
    // map being walked.
    auto attempts = std::move(attempts_);
    attempts_.clear();
    for (auto& [id, a] : attempts) a->cancel();
    auto done = std::move(done_);
    done_ = nullptr;
    if (session && done) done(std::move(session));
    else if (session) session->close(wire::Code::Closed);
}

// Clearing done_ first makes the finish silent; it happens on the I/O thread, where the other
// callbacks use the same fields.
void DirectUpgrade::cancel() {
    auto self = shared_from_this();
    asio::post(io_, [self] {
        self->done_ = nullptr;
        self->finish(nullptr);
    });
}

}  // namespace tandem::connection
