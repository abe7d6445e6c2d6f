#include "connection/connection.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "core/context.hpp"
#include "core/listener.hpp"
#include "wire/hello.hpp"

namespace tandem::connection {

std::shared_ptr<Connection> Connection::create(std::shared_ptr<Context> context) {
    std::shared_ptr<Connection> c(new Connection(context));
    std::weak_ptr<Connection> weak = c;
    c->stopHook_ = context->addStopHook([weak] {
        if (auto self = weak.lock()) self->shutDown(TANDEM_CLIENT_EC_STOPPED);
    });
    return c;
}

Connection::Connection(std::shared_ptr<Context> context) : context_(std::move(context)) {}

Connection::~Connection() {
    if (stopHook_) context_->removeStopHook(stopHook_);
}

TandemClientError Connection::configure(const std::function<void()>& set) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Idle) return TANDEM_CLIENT_EC_INVALID_STATE;
    set();
    return TANDEM_CLIENT_EC_OK;
}

TandemClientError Connection::setPrivateKey(const char* pem) {
    if (!pem) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Idle) return TANDEM_CLIENT_EC_INVALID_STATE;
    }
    auto identity = makeIdentity(pem);
    if (!identity) return TANDEM_CLIENT_EC_INVALID_KEY;
    return configure([&] { plan_.identity = std::move(identity); });
}

namespace {
bool fitsHello(const char* s) { return s && std::char_traits<char>::length(s) <= wire::kMaxHelloString; }
}  // namespace

TandemClientError Connection::setProductId(const char* id) {
    if (!fitsHello(id)) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return configure([&] { plan_.productId = id; });
}

TandemClientError Connection::setDeviceId(const char* id) {
    if (!fitsHello(id)) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return configure([&] { plan_.deviceId = id; });
}

TandemClientError Connection::setServerKey(const char* key) {
    if (!key) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return configure([&] { plan_.serverKey = key; });
}

TandemClientError Connection::setServerConnectToken(const char* token) {
    if (!fitsHello(token)) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    return configure([&] { plan_.token = token; });
}

TandemClientError Connection::setOptions(const char* json) {
    bool local = true, remote = true;
    TandemClientError ec = parseOptions(json, local, remote);
    if (ec != TANDEM_CLIENT_EC_OK) return ec;
    return configure([&] {
        plan_.local = local;
        plan_.remote = remote;
    });
}

TandemClientError Connection::enableDirectCandidates() {
    return configure([&] { plan_.direct = true; });
}

TandemClientError Connection::addDirectCandidate(const char* address, std::uint16_t port) {
    if (!address || !*address || port == 0) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!plan_.direct || plan_.candidatesEnded) return TANDEM_CLIENT_EC_INVALID_STATE;
    if (state_ == State::Idle) {
        plan_.candidates.emplace_back(address, port);
        return TANDEM_CLIENT_EC_OK;
    }
    if (state_ != State::Connecting) return TANDEM_CLIENT_EC_INVALID_STATE;
    // A candidate that comes while the connect runs joins it.
    plan_.candidates.emplace_back(address, port);
    auto self = shared_from_this();
    std::string host = address;
    lock.unlock();
    context_->post([self, host, port] {
        std::shared_ptr<Connector> c;
        {
            std::lock_guard<std::mutex> l(self->mutex_);
            c = self->connector_;
        }
        if (c) c->addCandidate(host, port);
    });
    return TANDEM_CLIENT_EC_OK;
}

TandemClientError Connection::endOfDirectCandidates() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!plan_.direct) return TANDEM_CLIENT_EC_INVALID_STATE;
    if (plan_.candidatesEnded) return TANDEM_CLIENT_EC_OK;
    plan_.candidatesEnded = true;
    if (state_ != State::Connecting) return state_ == State::Idle ? TANDEM_CLIENT_EC_OK : TANDEM_CLIENT_EC_INVALID_STATE;
    auto self = shared_from_this();
    lock.unlock();
    context_->post([self] {
        std::shared_ptr<Connector> c;
        {
            std::lock_guard<std::mutex> l(self->mutex_);
            c = self->connector_;
        }
        if (c) c->endCandidates();
    });
    return TANDEM_CLIENT_EC_OK;
}

namespace {

// A direct channel whose path broke must show soon, so that the connection
// is back on the relay within about two seconds.
constexpr std::chrono::milliseconds kDirectKeepalive{300};
constexpr std::chrono::milliseconds kDirectSilence{1200};

// TANDEM_P2P=0 (or off, false, no) keeps remote connections on the relay.
bool p2pAllowed() {
    const char* v = std::getenv("TANDEM_P2P");
    if (!v) return true;
    const std::string s = v;
    return !(s == "0" || s == "off" || s == "false" || s == "no");
}

}  // namespace

void Connection::connect(Completion done) {
    if (!done) return;
    ConnectPlan plan;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TandemClientError refuse = TANDEM_CLIENT_EC_OK;
        if (state_ != State::Idle) refuse = TANDEM_CLIENT_EC_INVALID_STATE;
        // The stop hooks have run or are posted: none would reach this connect.
        else if (context_->stopped()) refuse = TANDEM_CLIENT_EC_STOPPED;
        else if (!plan_.identity) refuse = TANDEM_CLIENT_EC_NO_PRIVATE_KEY;
        if (refuse != TANDEM_CLIENT_EC_OK) {
            done.complete(refuse);
            return;
        }
        state_ = State::Connecting;
        connectDone_ = done;
        plan_.p2p = plan_.remote && p2pAllowed();
        plan = plan_;
    }
    auto self = shared_from_this();
    context_->post([self, plan = std::move(plan)]() mutable {
        std::shared_ptr<Connector> connector;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->state_ != State::Connecting) return;  // closed or freed before it began
            std::weak_ptr<Connection> weak = self;
            connector = Connector::create(self->context_, std::move(plan), [weak](ConnectResult r) {
                if (auto s = weak.lock()) s->onConnected(std::move(r));
                else if (r.session) r.session->close(wire::Code::Closed);
            });
            self->connector_ = connector;
        }
        connector->start();
    });
}

void Connection::watch(const std::shared_ptr<session::Session>& session) {
    std::weak_ptr<Connection> weak = shared_from_this();
    std::weak_ptr<session::Session> which = session;
    session->setEndCallback([weak, which](TandemClientError) {
        auto self = weak.lock();
        if (!self) return;
        self->onChannelEnd(which.lock());
    });
}

void Connection::onConnected(ConnectResult r) {
    Completion done;
    bool upgrade = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        connector_.reset();
        localError_ = r.localError;
        remoteError_ = r.remoteError;
        done = std::move(connectDone_);
        connectDone_ = Completion{};
        if (state_ != State::Connecting) {
            lock.unlock();
            if (r.session) r.session->close(wire::Code::Closed);
            done.complete(TANDEM_CLIENT_EC_ABORTED);
            return;
        }
        if (r.code != TANDEM_CLIENT_EC_OK || !r.session) {
            state_ = State::Ended;
            lock.unlock();
            done.complete(r.code != TANDEM_CLIENT_EC_OK ? r.code : TANDEM_CLIENT_EC_UNKNOWN);
            return;
        }
        channels_ = ChannelSet::create(context_->io().get_executor());
        channels_->setCurrent(r.session);
        type_ = r.type;
        if (r.type == 0) relayed_ = r.session;
        deviceFingerprint_ = r.session->peerFingerprint();
        everConnected_ = true;
        state_ = State::Connected;
        upgrade = r.type == 0 && plan_.p2p && r.session->punchOrigin().has_value();
    }
    watch(r.session);
    emit(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED);
    done.complete(TANDEM_CLIENT_EC_OK);
    // Behind the connection the application already has: it may go direct.
    if (upgrade) {
        DirectPlan plan;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plan.identity = plan_.identity;
            plan.hello.productId = plan_.productId;
            plan.hello.deviceId = plan_.deviceId;
            plan.token = plan_.token;
            plan.deviceFingerprint = deviceFingerprint_;
        }
        std::weak_ptr<Connection> weak = shared_from_this();
        auto u = DirectUpgrade::start(context_->io(), r.session, std::move(plan),
                                      [weak](std::shared_ptr<session::Session> direct) {
                                          if (auto self = weak.lock()) self->onDirect(std::move(direct));
                                          else direct->close(wire::Code::Closed);
                                      });
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Connected) upgrade_ = u;
        else u->cancel();
    }
}

void Connection::onDirect(std::shared_ptr<session::Session> direct) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        upgrade_.reset();
        if (state_ != State::Connected || !channels_ || channels_->ended()) {
            lock.unlock();
            direct->close(wire::Code::Closed);
            return;
        }
        direct->setKeepalive(kDirectKeepalive, kDirectSilence);
        // The relayed channel drains: its streams finish there, then it closes.
        channels_->setCurrent(direct);
        type_ = 1;
        upgraded_ = true;
    }
    watch(direct);
    emit(TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED);
}

void Connection::onChannelEnd(const std::shared_ptr<session::Session>& session) {
    enum class Next { Nothing, Relayed, Fallback, End } next = Next::Nothing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Connected || !channels_) return;
        // A channel that only drained: its streams are gone with it, nothing else.
        if (session && channels_->current() && channels_->current() != session) return;
        auto relayed = relayed_.lock();
        if (type_ == 1 && relayed && relayed->established() && relayed != session) {
            // The direct channel was lost while the relayed one still drains.
            channels_->setCurrent(relayed);
            type_ = 0;
            next = Next::Relayed;
        } else if (type_ == 1 && upgraded_) {
            // The direct channel was lost and the relayed one is gone: a new one.
            channels_->suspend();
            type_ = 0;
            next = Next::Fallback;
        } else {
            next = Next::End;
        }
    }
    if (next == Next::Relayed) emit(TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED);
    else if (next == Next::Fallback) backToRelay();
    else if (next == Next::End) endConnected();
}

void Connection::backToRelay() {
    wire::ClientHello hello;
    relay::RelayRequest request;
    std::string token;
    std::shared_ptr<const Identity> identity;
    std::chrono::milliseconds bound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hello.productId = plan_.productId;
        hello.deviceId = plan_.deviceId;
        request = relay::RelayRequest{plan_.productId, plan_.deviceId, plan_.serverKey, false};
        token = plan_.token;
        identity = plan_.identity;
        bound = plan_.bounds.attempt;
    }
    std::weak_ptr<Connection> weak = shared_from_this();
    auto attempt = ChannelAttempt::create(
        context_->io(), identity, std::move(hello), std::move(token), bound,
        [weak](TandemClientError code, std::shared_ptr<session::Session> session) {
            auto self = weak.lock();
            if (!self) {
                if (session) session->close(wire::Code::Closed);
                return;
            }
            {
                std::unique_lock<std::mutex> lock(self->mutex_);
                self->fallback_.reset();
                if (self->state_ != State::Connected || !self->channels_ || self->channels_->ended()) {
                    lock.unlock();
                    if (session) session->close(wire::Code::Closed);
                    return;
                }
                if (code == TANDEM_CLIENT_EC_OK && session) {
                    self->channels_->setCurrent(session);
                    self->relayed_ = session;
                    self->type_ = 0;
                }
            }
            if (code != TANDEM_CLIENT_EC_OK || !session) return self->endConnected();
            self->watch(session);
            self->emit(TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED);
        });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fallback_ = attempt;
    }
    attempt->connectRelay(std::move(request));
}

// The connection is over: every channel closes (in the background, bounded),
// what waits for a channel fails, the tunnels end.
void Connection::endConnected() {
    std::shared_ptr<ChannelSet> channels;
    std::shared_ptr<DirectUpgrade> upgrade;
    std::shared_ptr<ChannelAttempt> fallback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Connected) return;
        state_ = State::Ended;
        channels = channels_;
        upgrade = std::move(upgrade_);
        fallback = std::move(fallback_);
        upgrade_.reset();
        fallback_.reset();
    }
    if (upgrade) upgrade->cancel();
    if (fallback) fallback->cancel();
    if (channels) channels->end();
    emit(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
}

void Connection::close(Completion done) {
    if (!done) return;
    auto self = shared_from_this();
    context_->post([self, done] {
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (self->state_ == State::Connecting) {
            self->state_ = State::Ended;
            auto connector = std::move(self->connector_);
            self->connector_.reset();
            Completion pending = std::move(self->connectDone_);
            self->connectDone_ = Completion{};
            lock.unlock();
            if (connector) connector->cancel(TANDEM_CLIENT_EC_ABORTED);
            pending.complete(TANDEM_CLIENT_EC_ABORTED);
            done.complete(TANDEM_CLIENT_EC_OK);
            return;
        }
        lock.unlock();
        // From here on the connection cannot be used, and its tunnel is
        // closed. The goaway, close_notify and the bounded wait for the peer
        // go on in the background, so that a close never waits on the peer.
        self->endConnected();
        done.complete(TANDEM_CLIENT_EC_OK);
    });
}

void Connection::shutDown(TandemClientError why) {
    std::shared_ptr<Connector> connector;
    Completion pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Connecting) state_ = State::Ended;
        connector = std::move(connector_);
        connector_.reset();
        pending = std::move(connectDone_);
        connectDone_ = Completion{};
    }
    if (connector) connector->cancel(why);
    pending.complete(why);
    // The channels finish their close on their own, after the handle is gone.
    endConnected();
}

void Connection::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_.reset();
        released_ = true;
    }
    auto self = shared_from_this();
    context_->post([self] { self->shutDown(TANDEM_CLIENT_EC_ABORTED); });
}

void Connection::emit(int event) {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        l = listener_;
    }
    if (l) l->push(ListenerItem{event, nullptr});
}

TandemClientError Connection::bindListener(const std::shared_ptr<Listener>& listener) {
    std::weak_ptr<Connection> weak = shared_from_this();
    std::weak_ptr<Listener> weakListener = listener;
    TandemClientError ec = listener->bind([weak, weakListener] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->listener_ == weakListener.lock()) self->listener_.reset();
    });
    if (ec != TANDEM_CLIENT_EC_OK) return ec;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listener->stopped()) listener_ = listener;
    return TANDEM_CLIENT_EC_OK;
}

TandemClientError Connection::type(int* out) {
    if (!out) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    // A stopped context's hooks end the session soon; it is unusable already.
    if (state_ != State::Connected || context_->stopped()) return TANDEM_CLIENT_EC_NOT_CONNECTED;
    *out = type_;
    return TANDEM_CLIENT_EC_OK;
}

TandemClientError Connection::deviceFingerprint(std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!everConnected_) return TANDEM_CLIENT_EC_NOT_CONNECTED;
    out = deviceFingerprint_;
    return TANDEM_CLIENT_EC_OK;
}

TandemClientError Connection::clientFingerprint(std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!everConnected_ || !plan_.identity) return TANDEM_CLIENT_EC_NOT_CONNECTED;
    out = plan_.identity->fingerprint;
    return TANDEM_CLIENT_EC_OK;
}

TandemClientError Connection::localChannelError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return localError_;
}

TandemClientError Connection::remoteChannelError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteError_;
}

std::shared_ptr<session::StreamHost> Connection::streamHost() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Connected || released_ || context_->stopped()) return nullptr;
    return channels_;
}

}  // namespace tandem::connection
