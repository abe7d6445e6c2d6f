// The state behind a TandemClientConnection: its configuration, the connect
// in progress, the established session and the event listener.
// Configuration and getters may be called on any thread (under the lock);
// everything that touches sockets runs on the context's I/O thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/channel_set.hpp"
#include "connection/connector.hpp"
#include "connection/direct_upgrade.hpp"
#include "connection/identity.hpp"
#include "connection/options.hpp"
#include "core/future.hpp"
#include "session/session.hpp"
#include "tandem_client.h"

namespace tandem {
class Context;
class Listener;
}  // namespace tandem

namespace tandem::connection {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    static std::shared_ptr<Connection> create(std::shared_ptr<Context> context);
    ~Connection();

    TandemClientError setPrivateKey(const char* pem);
    TandemClientError setProductId(const char* id);
    TandemClientError setDeviceId(const char* id);
    TandemClientError setServerKey(const char* key);
    TandemClientError setServerConnectToken(const char* token);
    TandemClientError setOptions(const char* json);
    TandemClientError enableDirectCandidates();
    TandemClientError addDirectCandidate(const char* address, std::uint16_t port);
    TandemClientError endOfDirectCandidates();

    void connect(Completion done);
    void close(Completion done);

    TandemClientError type(int* out);
    TandemClientError deviceFingerprint(std::string& out);
    TandemClientError clientFingerprint(std::string& out);
    TandemClientError localChannelError();
    TandemClientError remoteChannelError();

    TandemClientError bindListener(const std::shared_ptr<Listener>& listener);
    // The handle is gone: end what runs, in the background.
    void release();

    std::shared_ptr<session::StreamHost> streamHost();
    std::shared_ptr<Context> context() const { return context_; }

private:
    enum class State { Idle, Connecting, Connected, Ended };

    explicit Connection(std::shared_ptr<Context> context);
    TandemClientError configure(const std::function<void()>& set);
    void onConnected(ConnectResult result);
    // A channel of the connection ended; when it was the current one the
    // connection moves to another or ends.
    void onChannelEnd(const std::shared_ptr<session::Session>& session);
    void onDirect(std::shared_ptr<session::Session> direct);
    // After the direct channel was lost: a relayed one again, or the end.
    void backToRelay();
    void endConnected();
    void watch(const std::shared_ptr<session::Session>& session);
    void shutDown(TandemClientError why);
    void emit(int event);

    const std::shared_ptr<Context> context_;
    std::uint64_t stopHook_ = 0;

    std::mutex mutex_;
    State state_ = State::Idle;
    ConnectPlan plan_;
    std::shared_ptr<Connector> connector_;
    Completion connectDone_;
    std::shared_ptr<ChannelSet> channels_;
    std::weak_ptr<session::Session> relayed_;  // the relayed channel, while it lasts
    std::shared_ptr<DirectUpgrade> upgrade_;
    std::shared_ptr<ChannelAttempt> fallback_;  // a new relayed channel in the making
    int type_ = 1;
    bool upgraded_ = false;  // went direct behind a relayed connect: may go back to the relay
    bool everConnected_ = false;
    std::string deviceFingerprint_;
    TandemClientError localError_ = TANDEM_CLIENT_EC_OK;
    TandemClientError remoteError_ = TANDEM_CLIENT_EC_OK;
    std::shared_ptr<Listener> listener_;
    bool released_ = false;  // the handle is gone: no tunnel may open on it any more
};

}  // namespace tandem::connection

struct TandemClientConnection {
    std::shared_ptr<tandem::connection::Connection> connection;
};
