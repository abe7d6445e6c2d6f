#include "connection/connection.hpp"

#include <nlohmann/json.hpp>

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

void Connection::onConnected(ConnectResult r) {
    Completion done;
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
        session_ = r.session;
        type_ = r.type;
        deviceFingerprint_ = session_->peerFingerprint();
        everConnected_ = true;
        state_ = State::Connected;
    }
    std::weak_ptr<Connection> weak = shared_from_this();
    r.session->setEndCallback([weak](TandemClientError) {
        if (auto s = weak.lock()) s->onSessionEnd();
    });
    emit(TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED);
    done.complete(TANDEM_CLIENT_EC_OK);
}

void Connection::onSessionEnd() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Connected) return;
        state_ = State::Ended;
    }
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
        if (self->state_ == State::Connected && self->session_) {
            auto session = self->session_;
            lock.unlock();
            // The end callback moves the state on and emits CLOSED: from here
            // on the connection cannot be used, and its tunnel is closed. The
            // goaway, close_notify and the bounded wait for the peer go on
            // here in the background, so that a close never waits on the peer.
            session->close(wire::Code::Closed);
            done.complete(TANDEM_CLIENT_EC_OK);
            return;
        }
        lock.unlock();
        done.complete(TANDEM_CLIENT_EC_OK);
    });
}

void Connection::shutDown(TandemClientError why) {
    std::shared_ptr<Connector> connector;
    std::shared_ptr<session::Session> session;
    Completion pending;
    bool wasConnected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasConnected = state_ == State::Connected;
        if (state_ == State::Connecting || state_ == State::Connected) state_ = State::Ended;
        connector = std::move(connector_);
        connector_.reset();
        pending = std::move(connectDone_);
        connectDone_ = Completion{};
        session = session_;
    }
    if (connector) connector->cancel(why);
    pending.complete(why);
    // The session finishes its close on its own, after the handle is gone.
    if (session && wasConnected) session->close(wire::Code::Closed);
    if (wasConnected) emit(TANDEM_CLIENT_CONNECTION_EVENT_CLOSED);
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
    return session_;
}

}  // namespace tandem::connection
