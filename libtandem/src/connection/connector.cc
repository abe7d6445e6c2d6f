#include "connection/connector.hpp"

#include "core/context.hpp"
#include "mdns/browser.hpp"
#include "mdns/shared_cache.hpp"

namespace tandem::connection {

std::shared_ptr<Connector> Connector::create(std::shared_ptr<Context> context, ConnectPlan plan,
                                             std::function<void(ConnectResult)> done) {
    return std::shared_ptr<Connector>(new Connector(std::move(context), std::move(plan), std::move(done)));
}

Connector::Connector(std::shared_ptr<Context> context, ConnectPlan plan,
                     std::function<void(ConnectResult)> done)
    : context_(std::move(context)),
      io_(context_->io()),
      plan_(std::move(plan)),
      done_(std::move(done)),
      localTimer_(io_),
      lookupTimer_(io_),
      graceTimer_(io_),
      overallTimer_(io_) {}

Connector::~Connector() {
    if (cacheWatch_) mdns::SharedCache::instance().unwatch(cacheWatch_);
}

Connector::Group& Connector::group(Kind kind) {
    switch (kind) {
        case Kind::Direct: return direct_;
        case Kind::Local: return local_;
        case Kind::Relay: break;
    }
    return remote_;
}

void Connector::start() {
    started_ = std::chrono::steady_clock::now();
    auto self = shared_from_this();
    // A backstop over everything, so that a connect always ends.
    const auto longest = std::max(plan_.bounds.attempt, plan_.bounds.local) + plan_.bounds.relayGrace +
                         std::chrono::milliseconds(1000);
    overallTimer_.expires_after(longest);
    overallTimer_.async_wait([self](const std::error_code& ec) {
        if (ec || self->finished_) return;
        for (Group* g : {&self->direct_, &self->local_, &self->remote_}) {
            if (g->tried && !g->finished) {
                g->finished = true;
                if (g->error == TANDEM_CLIENT_EC_OK) g->error = TANDEM_CLIENT_EC_TIMED_OUT;
            }
        }
        self->plan_.candidatesEnded = true;
        self->check();
    });

    if (plan_.direct) {
        direct_.tried = true;
        auto candidates = plan_.candidates;
        for (auto& [host, port] : candidates) startDirect(host, port);
    }
    if (plan_.local) startLocal();
    if (plan_.remote) startRemote();
    check();
}

std::uint64_t Connector::launch(Kind kind, const std::function<void(ChannelAttempt&)>& go) {
    const std::uint64_t id = nextAttempt_++;
    std::weak_ptr<Connector> weak = shared_from_this();
    wire::ClientHello hello;
    hello.productId = plan_.productId;
    hello.deviceId = plan_.deviceId;
    // The token is for the relay route only: a device on the LAN is not yet
    // known to be the right one when the hello goes out.
    std::string token = kind == Kind::Relay ? plan_.token : std::string();
    auto attempt = ChannelAttempt::create(
        io_, plan_.identity, std::move(hello), std::move(token), plan_.bounds.attempt,
        [weak, kind, id](TandemClientError code, std::shared_ptr<session::Session> session) {
            auto self = weak.lock();
            if (!self) {
                if (session) session->close(wire::Code::Closed);
                return;
            }
            self->onAttempt(kind, id, code, std::move(session));
        });
    attempts_[id] = attempt;
    group(kind).active++;
    go(*attempt);
    return id;
}

void Connector::startDirect(const std::string& host, std::uint16_t port) {
    launch(Kind::Direct, [&](ChannelAttempt& a) { a.connectTcp(host, port); });
}

void Connector::addCandidate(const std::string& host, std::uint16_t port) {
    if (finished_ || !plan_.direct || plan_.candidatesEnded) return;
    plan_.candidates.emplace_back(host, port);
    startDirect(host, port);
}

void Connector::endCandidates() {
    if (finished_) return;
    plan_.candidatesEnded = true;
    check();
}

void Connector::startLocal() {
    local_.tried = true;
    if (plan_.productId.empty() || plan_.deviceId.empty()) {
        local_.finished = true;
        local_.error = TANDEM_CLIENT_EC_INVALID_ARGUMENT;
        return;
    }
    std::weak_ptr<Connector> weak = shared_from_this();
    // What another context of the process resolves reaches this one too: a
    // unicast reply may land on any of the process's sockets.
    auto& cache = mdns::SharedCache::instance();
    std::weak_ptr<Context> context = context_;
    cacheWatch_ = cache.watch(plan_.productId, plan_.deviceId,
                              [weak, context](const mdns::SharedCache::Endpoints& endpoints) {
                                  auto c = context.lock();
                                  if (!c) return;
                                  c->post([weak, endpoints] {
                                      auto self = weak.lock();
                                      if (!self || self->finished_ || self->local_.finished) return;
                                      self->onLocalService(endpoints);
                                  });
                              });
    localTimer_.expires_after(plan_.bounds.local);
    localTimer_.async_wait([weak](const std::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->finished_ || self->local_.finished) return;
        self->local_.finished = true;
        if (self->local_.error == TANDEM_CLIENT_EC_OK)
            self->local_.error =
                self->localFound_ ? TANDEM_CLIENT_EC_TIMED_OUT : TANDEM_CLIENT_EC_NOT_FOUND;
        self->endLocalSearch();
        self->check();
    });
    auto hints = cache.lookup(plan_.productId, plan_.deviceId, std::chrono::steady_clock::now());
    if (hints.empty()) {
        startLookup();
        return;
    }
    onLocalService(hints, true);
    // The lookup asks every device on the link: a device the process already
    // knows gets a moment to answer the dial first (a stale hint ends it early).
    lookupTimer_.expires_after(kHintGrace);
    lookupTimer_.async_wait([weak](const std::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self && !self->finished_ && !self->local_.finished) self->startLookup();
    });
}

void Connector::startLookup() {
    if (lookupStarted_) return;
    lookupStarted_ = true;
    lookupTimer_.cancel();
    std::weak_ptr<Connector> weak = shared_from_this();
    browser_ = mdns::Browser::create(
        context_, "",
        [weak](mdns::Action action, const mdns::ServiceInfo& info) {
            auto self = weak.lock();
            if (!self || self->finished_ || self->local_.finished || action == mdns::Action::Remove) return;
            if (info.productId != self->plan_.productId || info.deviceId != self->plan_.deviceId) return;
            self->onLocalService(info.endpoints);
        },
        mdns::Browser::Mode::Lookup);
    if (!browser_ || !browser_->start()) {
        if (browser_) browser_->stop();
        browser_.reset();
        lookupFailed_ = true;
        local_.error = TANDEM_CLIENT_EC_NOT_ATTACHED_TO_NETWORK;
        // A hint still being dialled may yet win.
        if (local_.active == 0) {
            local_.finished = true;
            endLocalSearch();
        }
    }
}

void Connector::endLocalSearch() {
    lookupTimer_.cancel();
    if (browser_) browser_->stop();
    browser_.reset();
    if (cacheWatch_) mdns::SharedCache::instance().unwatch(cacheWatch_);
    cacheWatch_ = 0;
}

void Connector::onLocalService(const std::vector<asio::ip::tcp::endpoint>& endpoints, bool hint) {
    if (!hint && !endpoints.empty()) localFound_ = true;
    for (const auto& ep : endpoints) {
        if (!localTried_.insert(ep).second) continue;
        const std::uint64_t id = launch(Kind::Local, [&](ChannelAttempt& a) { a.connectTcp(ep); });
        if (hint) hintAttempts_[id] = ep;
    }
}

void Connector::startRemote() {
    remote_.tried = true;
    relay::RelayRequest request{plan_.productId, plan_.deviceId, plan_.serverKey, plan_.p2p};
    launch(Kind::Relay, [&](ChannelAttempt& a) { a.connectRelay(std::move(request)); });
}

void Connector::onAttempt(Kind kind, std::uint64_t id, TandemClientError code,
                          std::shared_ptr<session::Session> session) {
    attempts_.erase(id);
    auto hinted = hintAttempts_.find(id);
    const bool hint = hinted != hintAttempts_.end();
    if (hint) {
        // A stale hint: the lookup goes on, and may find the device at the
        // same endpoint again (restarted, say).
        if (code != TANDEM_CLIENT_EC_OK) localTried_.erase(hinted->second);
        hintAttempts_.erase(hinted);
    }
    Group& g = group(kind);
    g.active--;
    if (finished_) {
        if (session) session->close(wire::Code::Closed);
        return;
    }
    if (code == TANDEM_CLIENT_EC_OK && session) {
        if (kind != Kind::Relay) {
            win(std::move(session), kind);
            return;
        }
        remote_.finished = true;
        relayWinner_ = std::move(session);
        auto self = shared_from_this();
        auto until = std::chrono::steady_clock::now() + plan_.bounds.relayGrace;
        if (local_.tried && !local_.finished) until = std::max(until, started_ + plan_.bounds.localFloor);
        graceTimer_.expires_at(until);
        graceTimer_.async_wait([self](const std::error_code& ec) {
            if (ec || self->finished_ || !self->relayWinner_) return;
            self->win(self->relayWinner_, Kind::Relay);
        });
        check();
        return;
    }
    // A stale hint says nothing about the lookup: its failure is not the channel's.
    if (!hint) g.error = code;
    if (kind == Kind::Relay) g.finished = true;
    if (hint && !lookupStarted_) {
        startLookup();
        if (local_.finished) {
            check();
            return;
        }
    }
    // The local channel ends early once every endpoint its lookup found has failed.
    if (kind == Kind::Local && g.active == 0 && (localFound_ || lookupFailed_)) {
        g.finished = true;
        localTimer_.cancel();
        endLocalSearch();
    }
    check();
}

void Connector::check() {
    if (finished_) return;
    if (direct_.tried && !direct_.finished && direct_.active == 0 && plan_.candidatesEnded) {
        direct_.finished = true;
        if (plan_.candidates.empty()) direct_.error = TANDEM_CLIENT_EC_NO_DIRECT_CANDIDATES;
    }
    const bool directDone = !direct_.tried || direct_.finished;
    const bool localDone = !local_.tried || local_.finished;
    const bool remoteDone = !remote_.tried || remote_.finished;
    if (relayWinner_) {
        if (directDone && localDone) win(relayWinner_, Kind::Relay);
        return;
    }
    if (directDone && localDone && remoteDone) {
        ConnectResult r;
        r.code = TANDEM_CLIENT_EC_NO_CHANNELS;
        finish(std::move(r));
    }
}

void Connector::win(std::shared_ptr<session::Session> session, Kind kind) {
    if (finished_) return;
    if (relayWinner_ && relayWinner_ != session) relayWinner_->close(wire::Code::Closed);
    relayWinner_.reset();
    ConnectResult r;
    r.code = TANDEM_CLIENT_EC_OK;
    r.session = std::move(session);
    r.type = kind == Kind::Relay ? 0 : 1;
    finish(std::move(r));
}

TandemClientError Connector::localReport() const {
    if (local_.tried) return local_.error;
    // Direct candidates are the local side of a connect that has no DNS-SD lookup.
    if (direct_.tried) return direct_.error;
    return TANDEM_CLIENT_EC_CHANNEL_DISABLED;
}

TandemClientError Connector::remoteReport() const {
    return remote_.tried ? remote_.error : TANDEM_CLIENT_EC_CHANNEL_DISABLED;
}

void Connector::finish(ConnectResult result) {
    if (finished_) return;
    finished_ = true;
    localTimer_.cancel();
    graceTimer_.cancel();
    overallTimer_.cancel();
    endLocalSearch();
    auto attempts = std::move(attempts_);
    attempts_.clear();
    for (auto& [id, a] : attempts) a->cancel();
    if (relayWinner_) relayWinner_->close(wire::Code::Closed);
    relayWinner_.reset();
    result.localError = localReport();
    result.remoteError = remoteReport();
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result));
}

void Connector::cancel(TandemClientError why) {
    ConnectResult r;
    r.code = why;
    finish(std::move(r));
}

}  // namespace tandem::connection
