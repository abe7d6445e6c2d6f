// The relay: accepts TLS connections from devices and clients, keeps the
// attachments of the listed devices, checks clients' server-key proofs, asks
// the device for a data connection and splices the two. Every count is
// bounded by the configuration's limits.
//
// Threads: the acceptor runs on `io`; each accepted connection is bound to
// one context of the pool and all its handlers run there. The state shared
// between connections (the configuration, the attachment table, the waiting
// clients, the splices and the counts) is guarded, and what one connection
// asks of another runs on the other's thread.
#pragma once

#include <asio.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "attachment.hpp"
#include "attachment_table.hpp"
#include "directory.hpp"
#include "daemon_support/handshake_gate.hpp"
#include "daemon_support/log_budget.hpp"
#include "daemon_support/penalty_box.hpp"
#include "io_pool.hpp"
#include "peer.hpp"
#include "splice.hpp"
#include "tls_contexts.hpp"
#include "relay_protocol/host_port.hpp"
#include "daemon_support/relay_config.hpp"

namespace tandem::relay_server {

class Server {
public:
    // `tls` has a context for each of the pool's threads.
    Server(asio::io_context& io, IoPool& pool, const TlsContexts& tls, relay::RelayConfig config, EVP_PKEY* key);
    ~Server();
    // Binds and listens; throws std::runtime_error when it cannot.
    void start(const relay::HostPort& listen);
    std::uint16_t port() const;
    std::string address() const;
    const std::string& fingerprint() const { return fingerprint_; }
    // Connections accepted so far.
    std::uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
    // Stops accepting and closes every connection. On `io`'s thread.
    void stop();
    // Stops accepting and closes the attachments (in a fleet their devices
    // move to another relay); splices and waiting clients go on until they
    // end or stop(). On `io`'s thread.
    void drain();
    // Clients waiting for their device or spliced to it.
    std::size_t clientCount() const;
    std::size_t attachmentCount() const { return attachments_.size(); }
    // Handshakes pending now, and dropped to make room since the start.
    std::pair<std::size_t, std::uint64_t> handshakes() {
        std::lock_guard lock(gateMutex_);
        return {gate_.pending(), gate_.dropped()};
    }
    // Takes a new configuration: what comes next is checked against it. The
    // attachments of devices it no longer lists (or lists with another
    // fingerprint) end, with their waiting clients; spliced connections go on.
    // From any thread.
    void reload(relay::RelayConfig config);
    // Joins a fleet: attachments are announced there, and a client whose
    // device is attached to another relay of it waits here for the device.
    // Before start(); the directory outlives the server's work.
    void setDirectory(Directory* directory) { directory_ = directory; }
    // Another relay's client waits there for this attached device. From any thread.
    void openForFleet(const OpenRequest& request);

private:
    using Config = std::shared_ptr<const relay::RelayConfig>;
    struct Pending {
        std::shared_ptr<Peer> client;
        relay::DeviceKey device;
        std::string fingerprint;  // the data connection must present it
        std::shared_ptr<asio::steady_timer> timer;  // on the client's thread
        std::uint64_t sourceTicket = 0;  // in spliceGate_
        std::uint64_t deviceTicket = 0;  // in deviceSplices_
    };
    // A device's data connection opened ahead ("standby"), for its next client.
    struct Spare {
        std::shared_ptr<Peer> peer;
        const Attachment* attachment = nullptr;  // the attachment it came with
        std::shared_ptr<std::atomic<bool>> taken;
    };

    Config config() const;
    void acceptNext();
    void admit(asio::ip::tcp::socket socket, std::size_t thread);
    void onIdentified(std::shared_ptr<Peer> peer, relay::Message message);
    void attach(std::shared_ptr<Peer> peer, const relay::Message& message);
    void connectClient(std::shared_ptr<Peer> peer, const relay::Message& message);
    void acceptSplice(std::shared_ptr<Peer> peer, const relay::Message& message);
    void standby(std::shared_ptr<Peer> peer, const relay::Message& message);
    // Takes the device's spare data connection, if it holds one. Under mutex_.
    std::shared_ptr<Peer> takeSpare(const relay::DeviceKey& device, const Attachment* attachment);
    void dropSpare(const relay::DeviceKey& device, const Attachment* attachment);
    void detached(Attachment* attachment, const std::string& reason);
    void failPending(const std::string& splice, const std::string& why, relay::Refusal reason = relay::Refusal::DeviceNotAttached);
    // The device will not serve this client: its tokens keep failing there.
    void declined(Attachment* attachment, const std::string& splice);
    // Counts a failed proof against the peer's address and its prefix, and logs a summary when one is due.
    void failedProof(const std::string& address, const std::string& who, const std::string& what);
    // Takes a place for `p` among the pending splices of its source and of its
    // device, or says no; whatever it evicts goes to evicted_. Under mutex_.
    bool admitSplice(Pending& p, const std::string& id, const relay::RelayLimits& limits);
    void releaseSplice(const Pending& p);
    // `client` non-empty: the device's spare, told the client's address and `id` with its "ok".
    void splice(Pending pending, std::shared_ptr<Peer> device, const std::string& clientAddress = {},
                const std::string& id = {});
    bool serverKeyAccepted(const relay::RelayConfig& config, const Peer& peer, const relay::Message& message) const;

    asio::io_context& io_;
    IoPool& pool_;
    const TlsContexts& tls_;
    std::string fingerprint_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
    std::uint64_t acceptFailures_ = 0;  // on the acceptor's thread
    daemon::LogBudget acceptLines_{1, std::chrono::seconds(10)};
    AttachmentTable attachments_;
    Directory* directory_ = nullptr;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> draining_{false};
    std::atomic<std::uint64_t> accepted_{0};

    std::mutex gateMutex_;  // guards the gate, its drop report and the penalties
    daemon::HandshakeGate gate_{{}};
    daemon::PenaltyBox penalties_;
    // Addresses that attached devices attached from: their data connections
    // (many at once, for as many clients) are bound by the table's total only.
    std::map<std::string, std::size_t> deviceAddresses_;
    std::uint64_t reportedDrops_ = 0;
    std::chrono::steady_clock::time_point lastDropReport_{};

    mutable std::mutex mutex_;  // guards what follows
    Config config_;
    std::size_t clients_ = 0;  // pending and spliced
    std::map<std::string, Pending> pending_;  // by splice id
    // The same, by source (and prefix) over all devices, and by device: one
    // who holds a server key, from however many addresses, cannot keep a
    // device's clients waiting behind his.
    daemon::HandshakeGate spliceGate_{{}};
    std::map<relay::DeviceKey, daemon::HandshakeGate> deviceSplices_;
    std::vector<std::string> evicted_;  // splice ids the gates dropped, to be failed outside the lock
    // The last spares handed to clients, by the id their ok named, so that the
    // device may decline one: the client's device and address.
    std::map<std::string, std::pair<relay::DeviceKey, std::string>> recentSpares_;
    std::vector<std::string> recentSpareIds_;  // the same ids, a ring
    std::size_t nextSpareId_ = 0;
    std::map<Splice*, std::weak_ptr<Splice>> splices_;
    std::map<relay::DeviceKey, Spare> spares_;  // at most one per attached device
};

}  // namespace tandem::relay_server
