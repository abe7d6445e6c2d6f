// Runs the channels of one connect in parallel and picks the winner: direct
// candidates (TCP to given addresses), local (DNS-SD lookup by product id and
// device id, then TCP to what the device announces) and remote (through the
// relay). The first established session wins and the rest are cancelled,
// except that a relay success waits a short grace period for a direct or
// local one, which is preferred. Every channel is bounded in time.
// Every call and callback runs on the context's I/O thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/channel_attempt.hpp"
#include "connection/identity.hpp"
#include "session/session.hpp"

namespace tandem {
class Context;
}
namespace tandem::mdns {
class Browser;
}

namespace tandem::connection {

struct ConnectBounds {
    // One channel attempt: TCP or relay, TLS handshake and hello.
    std::chrono::milliseconds attempt{10000};
    // The local channel: the DNS-SD search and its connects together.
    std::chrono::milliseconds local{10000};
    // How long a relay success waits for a direct or local channel still trying ...
    std::chrono::milliseconds relayGrace{500};
    // ... and, while the DNS-SD search has not ended, at least until this long
    // after the start (a lookup takes about a second).
    std::chrono::milliseconds localFloor{2000};
};

struct ConnectPlan {
    bool local = true;
    bool remote = true;
    bool direct = false;
    std::vector<std::pair<std::string, std::uint16_t>> candidates;
    bool candidatesEnded = false;
    std::string productId;
    std::string deviceId;
    std::string serverKey;
    std::string token;
    std::shared_ptr<const Identity> identity;
    ConnectBounds bounds;
    // A relayed connection may go direct afterwards: its port is shared.
    bool p2p = false;
};

struct ConnectResult {
    TandemClientError code = TANDEM_CLIENT_EC_OK;
    std::shared_ptr<session::Session> session;
    int type = 1;  // 0 relay, 1 direct
    TandemClientError localError = TANDEM_CLIENT_EC_OK;
    TandemClientError remoteError = TANDEM_CLIENT_EC_OK;
};

class Connector : public std::enable_shared_from_this<Connector> {
public:
    static std::shared_ptr<Connector> create(std::shared_ptr<Context> context, ConnectPlan plan,
                                             std::function<void(ConnectResult)> done);
    ~Connector();
    void start();
    void addCandidate(const std::string& host, std::uint16_t port);
    void endCandidates();
    // Ends the connect with `why` (done runs with it unless it already ran).
    void cancel(TandemClientError why);

private:
    enum class Kind { Direct, Local, Relay };
    struct Group {
        bool tried = false;
        bool finished = false;
        int active = 0;
        TandemClientError error = TANDEM_CLIENT_EC_OK;
    };

    Connector(std::shared_ptr<Context> context, ConnectPlan plan, std::function<void(ConnectResult)> done);
    void startDirect(const std::string& host, std::uint16_t port);
    void startLocal();
    void startRemote();
    // Endpoints of the device from this connect's lookup (or any browser of
    // the process, as it happens); hints are what the process knew before.
    void onLocalService(const std::vector<asio::ip::tcp::endpoint>& endpoints, bool hint = false);
    // The DNS-SD lookup of this connect (once).
    void startLookup();
    void endLocalSearch();
    void onAttempt(Kind kind, std::uint64_t id, TandemClientError code,
                   std::shared_ptr<session::Session> session);
    void check();
    void win(std::shared_ptr<session::Session> session, Kind kind);
    void finish(ConnectResult result);
    std::uint64_t launch(Kind kind, const std::function<void(ChannelAttempt&)>& go);
    Group& group(Kind kind);
    TandemClientError localReport() const;
    TandemClientError remoteReport() const;

    std::shared_ptr<Context> context_;
    asio::io_context& io_;
    ConnectPlan plan_;
    std::function<void(ConnectResult)> done_;
    bool finished_ = false;
    Group direct_, local_, remote_;
    std::map<std::uint64_t, std::shared_ptr<ChannelAttempt>> attempts_;
    std::uint64_t nextAttempt_ = 1;
    std::shared_ptr<mdns::Browser> browser_;
    std::set<asio::ip::tcp::endpoint> localTried_;
    std::map<std::uint64_t, asio::ip::tcp::endpoint> hintAttempts_;
    bool localFound_ = false;  // the lookup of this connect found the device
    bool lookupStarted_ = false;
    bool lookupFailed_ = false;
    // How long a dial to a known address goes first before the lookup asks the link.
    static constexpr std::chrono::milliseconds kHintGrace{250};
    std::uint64_t cacheWatch_ = 0;
    asio::steady_timer localTimer_;
    asio::steady_timer lookupTimer_;
    asio::steady_timer graceTimer_;
    asio::steady_timer overallTimer_;
    std::shared_ptr<session::Session> relayWinner_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace tandem::connection
