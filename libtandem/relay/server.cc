/*
 * Accepts connections and turns each into an attachment, a client, a data connection or a spare,
 * then pairs clients with devices. A socket goes from acceptNext() through admit() and a Handshake
 * to onIdentified(), whose message type picks the method that takes it over. A client either gets
 * a spare at once or sits in pending_ under a splice id until acceptSplice(), declined(),
 * failPending() or stop() takes it out; whoever removes the entry owns the client. mutex_ and
 * gateMutex_ are not nested, and peers are closed, refused or spliced only after the lock is
 * released.
 */
#include "server.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/keys.hpp"
#include "daemon_support/file_limit.hpp"
#include "handshake.hpp"
#include "log.hpp"
#include "relay_protocol/proof.hpp"
#include "relay_protocol/relay_tls.hpp"

namespace tandem::relay_server {

using relay::Message;
using relay::Refusal;
using std::chrono::milliseconds;

namespace {
// Spares handed out that a device may still decline: a few round trips' worth at any rate that matters.
constexpr std::size_t kRecentSpares = 256;
}  // namespace

// The context, the pool and the TLS contexts are kept by reference and must outlive the server.
// The key is used here only to compute the fingerprint. Nothing is opened until start().
Server::Server(asio::io_context& io, IoPool& pool, const TlsContexts& tls, relay::RelayConfig config, EVP_PKEY* key)
    : io_(io), pool_(pool), tls_(tls), fingerprint_(crypto::fingerprint(key)),
      acceptor_(io), acceptRetry_(io), config_(std::make_shared<const relay::RelayConfig>(std::move(config))) {}

// Does not call stop(). Handlers and timers capture a plain `this`, so none of them may still run
// once the server is destroyed.
Server::~Server() = default;

// The lock covers only the copy of the pointer. The caller then holds an immutable snapshot, so
// one request is judged by one configuration even if reload() swaps config_ in the middle of it.
Server::Config Server::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// The host must be a numeric address, as no name is resolved here. Only the address and the bind
// get a message of their own; open, set_option and listen use the throwing overloads, whose
// std::system_error is a std::runtime_error too.
void Server::start(const relay::HostPort& listen) {
    std::error_code ec;
    auto address = asio::ip::make_address(listen.host, ec);
    if (ec) throw std::runtime_error("--listen needs a numeric address, not " + listen.host);
    asio::ip::tcp::endpoint endpoint(address, listen.port);
    acceptor_.open(endpoint.protocol());
    // Has to be set before the bind to have an effect on it.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint, ec);
    if (ec) throw std::runtime_error("cannot listen on " + listen.host + ":" + std::to_string(listen.port) + ": " +
                                     ec.message());
    acceptor_.listen(asio::socket_base::max_listen_connections);
    acceptNext();
}

// The port really bound, which matters when start() was given port 0 and the system chose one.
// Gives 0 when the acceptor is not open, since the error is swallowed and the endpoint is then a
// default one.
std::uint16_t Server::port() const {
    std::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

std::string Server::address() const {
    std::error_code ec;
    return acceptor_.local_endpoint(ec).address().to_string();
}

void Server::stop() {
    // The exchange makes a second call return at once. Setting the flag first also makes
    // detached() return early, so closing the attachments below does not fail clients one by one,
    // and keeps the accept handler from arming a retry when the acceptor closes.
    if (stopped_.exchange(true)) return;
    std::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    // The tables are swapped into locals so that the closing happens without mutex_. The end
    // callback of a splice locks mutex_ itself, and std::mutex is not recursive.
    std::map<std::string, Pending> pending;
    std::map<Splice*, std::weak_ptr<Splice>> splices;
    std::map<relay::DeviceKey, Spare> spares;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
        deviceSplices_.clear();
        splices.swap(splices_);
        spares.swap(spares_);
    }
    for (auto& [key, spare] : spares) spare.peer->close();
    for (auto& [id, p] : pending) {
        // The timer belongs to the client's thread and asio timers may not be used from two
        // threads at once, so the cancel is posted there. The lambda's copy of the pointer keeps
        // the timer alive until then.
        asio::post(p.client->executor(), [timer = p.timer] { timer->cancel(); });
        p.client->close();
    }
    for (auto& a : attachments_.removeAll()) a->close("the relay is stopping");
    // The table holds weak pointers, so a splice that is already gone is skipped here.
    for (auto& [raw, weak] : splices)
        if (auto s = weak.lock()) s->close();
}

void Server::drain() {
    // Does nothing after stop() or on a second call. As in stop(), the flag is set before the
    // acceptor closes, so that the aborted accept is not taken for a failure worth a retry.
    if (stopped_ || draining_.exchange(true)) return;
    std::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    std::map<relay::DeviceKey, Spare> spares;
    {
        std::lock_guard lock(mutex_);
        spares.swap(spares_);
    }
    for (auto& [key, spare] : spares) spare.peer->close();
    // The predicate takes every attachment. The entries stay in the table here; each leaves it
    // through detached(), which runs in full because stopped_ is not set.
    for (auto& a : attachments_.select([](const relay::DeviceKey&, const Attachment&) { return true; }))
        a->close("the relay is stopping");
}

std::size_t Server::clientCount() const {
    std::lock_guard lock(mutex_);
    return clients_;
}

void Server::reload(relay::RelayConfig config) {
    auto next = std::make_shared<const relay::RelayConfig>(std::move(config));
    {
        std::lock_guard lock(mutex_);
        // Stored before the attachments are looked through, so an attach() that fetches its
        // configuration from here on is already checked against the new one.
        config_ = next;
    }
    // An attachment goes when its device is missing from the new list or is listed with a
    // different fingerprint. Closing it leads to detached(), which also fails the clients waiting
    // for that device.
    auto unlisted = attachments_.select([&next](const relay::DeviceKey& key, const Attachment& a) {
        auto listed = next->devices.find(key);
        return listed == next->devices.end() || listed->second.fingerprint != a.fingerprint();
    });
    for (auto& a : unlisted) a->close("no longer listed in the configuration");
}

void Server::acceptNext() {
    // The thread is chosen before the connection exists: the socket is created on that thread's
    // context, and the same index later selects the matching TLS context in admit(). The handler
    // itself runs on the acceptor's executor, so acceptFailures_ needs no lock.
    const std::size_t thread = pool_.next();
    acceptor_.async_accept(pool_.context(thread), [this, thread](std::error_code ec, asio::ip::tcp::socket socket) {
        if (stopped_ || draining_) return;
        if (ec) {
            // Out of descriptors and the like: breathe instead of spinning.
            acceptFailures_++;
            // An empty result means that the log budget is spent and the line is dropped. The
            // running total in the text still tells how many failures went by unlogged.
            const std::string line = acceptLines_.pass("accept failed: " + daemon::describeSocketFailure(ec) + " (" +
                                                       std::to_string(acceptFailures_) + " since the start)");
            if (!line.empty()) logLine(line);
            // Only one of the two is armed at a time, the retry timer or the next accept. A
            // cancelled timer arrives with an error and does not start the loop again.
            acceptRetry_.expires_after(milliseconds(100));
            acceptRetry_.async_wait([this](std::error_code tec) {
                if (!tec && !stopped_) acceptNext();
            });
            return;
        }
        accepted_.fetch_add(1, std::memory_order_relaxed);
        admit(std::move(socket), thread);
        acceptNext();
    });
}

// Runs on the acceptor's thread up to the post, and from there on the thread of the connection.
void Server::admit(asio::ip::tcp::socket socket, std::size_t thread) {
    std::error_code ec;
    std::string source = socket.remote_endpoint(ec).address().to_string();
    // The peer may have hung up already, and then it has no remote address. Returning destroys the
    // socket, which closes it.
    if (ec) return;
    // A source that keeps failing its proofs waits; closed before any TLS work.
    {
        std::lock_guard lock(gateMutex_);
        if (penalties_.shutOut(daemon::PenaltyBox::sourceOf(source), daemon::PenaltyBox::prefixOf(source))) {
            socket.close(ec);
            return;
        }
    }
    // The TLS set-up and everything after it run on the connection's own thread.
    auto executor = socket.get_executor();
    asio::post(executor, [this, thread, source = std::move(source), socket = std::move(socket)]() mutable {
        const auto limits = config()->limits;
        // The release callback must exist before the handshake is built, yet the ticket is only
        // known after the gate has seen the handshake's executor. The shared number breaks that
        // circle: it is 0 now and filled in below.
        auto ticket = std::make_shared<std::uint64_t>(0);
        auto h = std::make_shared<Handshake>(
            std::move(socket), tls_.forThread(thread), milliseconds(limits.firstBytesTimeoutMs), milliseconds(limits.handshakeTimeoutMs),
            [this](std::shared_ptr<Peer> peer, Message m) { onIdentified(std::move(peer), std::move(m)); },
            [this, ticket] {
                std::lock_guard lock(gateMutex_);
                gate_.release(*ticket);
            });
        // The gate gets weak pointers only, so its entry does not keep a finished handshake and
        // its socket alive.
        std::weak_ptr<Handshake> weak = h;
        std::string report;
        {
            std::lock_guard lock(gateMutex_);
            // Set again at each admission, so that limits changed by reload() apply from the next
            // connection on.
            gate_.setLimits({limits.maxHandshakes, limits.maxHandshakesPerSource, 4 * limits.maxHandshakesPerSource,
                             limits.maxHandshakes / 2, 24});
            // An evicted handshake may live on another thread: it ends there.
            *ticket = gate_.admit(
                source,
                [weak, executor = h->executor()] {
                    asio::post(executor, [weak] {
                        if (auto pending = weak.lock()) pending->abandon();
                    });
                },
                [weak]() -> std::uint64_t {
                    auto pending = weak.lock();
                    return pending ? pending->progress() : 0;
                },
                std::chrono::steady_clock::now(), deviceAddresses_.count(source) > 0);
            // One line at most every few seconds while the table overflows.
            const auto now = std::chrono::steady_clock::now();
            const std::uint64_t dropped = gate_.dropped() + gate_.refused();
            // The first drop is reported at once, later ones at least ten seconds apart, and each
            // line gives the difference to the last one. With 5 drops in all the line says 5; at
            // 12 drops three seconds later nothing is logged; at 20 drops after ten seconds it
            // says 15.
            if (dropped != reportedDrops_ &&
                (reportedDrops_ == 0 || now - lastDropReport_ >= std::chrono::seconds(10))) {
                report = std::to_string(dropped - reportedDrops_) +
                         " pending handshakes dropped to make room, or refused while the table fills (" +
                         std::to_string(gate_.pending()) + " pending now)";
                reportedDrops_ = dropped;
                lastDropReport_ = now;
            }
        }
        // Ticket 0 means that the gate refused. Both calls come after gateMutex_ is released,
        // because the handshake's release callback locks it.
        if (*ticket == 0) h->abandon();
        else h->start();
        if (!report.empty()) logLine(report);
    });
}

void Server::onIdentified(std::shared_ptr<Peer> peer, Message message) {
    // A drain still lets the data connections of waiting clients in.
    if (stopped_ || (draining_ && message.type != relay::MessageType::Accept)) return peer->close();
    switch (message.type) {
        case relay::MessageType::Attach: return attach(std::move(peer), message);
        case relay::MessageType::Connect: return connectClient(std::move(peer), message);
        case relay::MessageType::Accept: return acceptSplice(std::move(peer), message);
        case relay::MessageType::Standby: return standby(std::move(peer), message);
        default: return peer->close();
    }
}

// The device must be listed and present the listed fingerprint before an attachment is created.
// The order after that matters: the table entry comes first, then the directory and the address
// count, then the replaced attachment is closed, and only then does the device hear "ok" and the
// attachment start.
void Server::attach(std::shared_ptr<Peer> peer, const Message& m) {
    const auto config = this->config();
    const std::string name = deviceName(m.productId, m.deviceId);
    relay::DeviceKey key{m.productId, m.deviceId};
    auto listed = config->devices.find(key);
    if (listed == config->devices.end()) {
        logLine("refused the attachment of " + name + " from " + peer->description + ": device not listed");
        return peer->refuse(Refusal::NotListed);
    }
    if (peer->fingerprint != listed->second.fingerprint) {
        logLine("refused the attachment of " + name + " from " + peer->description +
                ": fingerprint mismatch (it presented " +
                (peer->fingerprint.empty() ? std::string("no certificate") : peer->fingerprint) + ")");
        return peer->refuse(Refusal::FingerprintMismatch);
    }
    auto attachment = std::make_shared<Attachment>(
        peer, key, milliseconds(config->limits.pingIntervalMs),
        [this](Attachment* a, const std::string& reason) { detached(a, reason); });
    attachment->onDecline([this](Attachment* a, const std::string& splice) { declined(a, splice); });
    auto added = attachments_.add(key, attachment, config->limits.maxAttachments);
    if (!added.accepted) {
        logLine("refused the attachment of " + name + " from " + peer->description + ": too many attachments");
        return peer->refuse(Refusal::Busy);
    }
    if (directory_) directory_->attached(key);
    {
        std::lock_guard lock(gateMutex_);
        // A count and not a flag, because several devices may attach from one address. detached()
        // takes one off, and the address loses its standing in admit() when the last one goes.
        ++deviceAddresses_[attachment->address()];
    }
    if (added.replaced) {
        logLine("device " + name + " attaches again from " + peer->description + "; closing its attachment from " +
                added.replaced->description());
        // The table already points to the new attachment, so detached() for the old one finds that
        // its entry is not there to remove and leaves the device's waiting clients alone.
        added.replaced->close("replaced by a new attachment");
    }
    peer->writer->send(relay::okMessage({}, peer->observed));
    attachment->start();
    logLine("device " + name + " attached from " + peer->description + " (fingerprint " + peer->fingerprint + ")");
    // stop() may have emptied the table between the check above and the add.
    if (stopped_ && attachments_.remove(key, attachment.get())) attachment->close("the relay is stopping");
}

// Called when an attachment ends, whether it was still current or already replaced. The spare and
// the address count belong to this very attachment and go in both cases; the directory and the
// waiting clients are touched only if it was still the one in the table.
void Server::detached(Attachment* a, const std::string& reason) {
    if (stopped_) return;
    const auto& key = a->device();
    const std::string name = deviceName(key.first, key.second);
    // Its spare goes with it, also when a new attachment replaced it.
    dropSpare(key, a);
    {
        std::lock_guard lock(gateMutex_);
        auto it = deviceAddresses_.find(a->address());
        if (it != deviceAddresses_.end() && --it->second == 0) deviceAddresses_.erase(it);
    }
    if (!attachments_.remove(key, a)) {
        // Replaced: the new attachment serves the waiting clients.
        logLine("previous attachment of " + name + " from " + a->description() + " closed: " + reason);
        return;
    }
    if (directory_) directory_->detached(key);
    logLine("device " + name + " detached: " + reason);
    // The ids are collected under the lock and failed after it, as failPending() locks mutex_ and
    // erases from the map being walked. The table entry is removed before this, so a client that
    // registers too late to be seen here notices the missing attachment at the end of
    // connectClient().
    std::vector<std::string> orphans;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, p] : pending_)
            if (p.device == key) orphans.push_back(id);
    }
    for (const auto& id : orphans) failPending(id, "its device detached");
}

// False for a product that is not listed and for one without keys. The |= evaluates its right side
// even when a match was found already, which || would not.
bool Server::serverKeyAccepted(const relay::RelayConfig& config, const Peer& peer, const Message& m) const {
    auto product = config.products.find(m.productId);
    if (product == config.products.end()) return false;
    bool accepted = false;
    // Every key is tried, so that which one matched does not show in the time taken.
    for (const auto& key : product->second.serverKeys)
        accepted |= relay::proofMatches(key, peer.binding, m.productId, m.deviceId, m.proof);
    return accepted;
}

// Checks the proof first, so that a client without a valid key learns nothing about whether the
// device is attached. Then it either takes the device's spare, or registers as pending and asks
// the device, directly or through the fleet, to open a data connection.
void Server::connectClient(std::shared_ptr<Peer> peer, const Message& m) {
    const auto config = this->config();
    const std::string name = deviceName(m.productId, m.deviceId);
    const std::string who = "client " + peer->description + " for " + name;
    if (!serverKeyAccepted(*config, *peer, m)) {
        failedProof(peer->address, who, "server key rejected");
        return peer->refuse(Refusal::ServerKeyRejected);
    }
    relay::DeviceKey key{m.productId, m.deviceId};
    auto attachment = attachments_.find(key);
    // A device attached to another relay of the fleet opens its data
    // connection here; it must present the key the registry lists.
    auto listed = config->devices.find(key);
    if (!attachment && (!directory_ || listed == config->devices.end())) {
        logLine(who + ": device not attached");
        return peer->refuse(Refusal::DeviceNotAttached);
    }
    std::string id = relay::randomHex(relay::kSpliceHexLength / 2);
    Pending p;
    p.client = peer;
    p.device = key;
    // Without an attachment the check above has made sure that the device is listed, so `listed`
    // may be dereferenced here.
    p.fingerprint = attachment ? attachment->fingerprint() : listed->second.fingerprint;
    p.timer = std::make_shared<asio::steady_timer>(peer->executor());
    const char* refusal = nullptr;
    std::shared_ptr<Peer> spare;
    std::vector<std::string> evicted;
    {
        std::lock_guard lock(mutex_);
        // The limit is tested before takeSpare(), which removes the spare from the table. With
        // maxClients 100 and 100 clients counted, this one is refused and the spare stays for a
        // later client.
        if (clients_ < config->limits.maxClients && attachment && (spare = takeSpare(key, attachment.get())))
            ++clients_;
        else if (clients_ >= config->limits.maxClients)
            refusal = "refused, too many clients";
        else if (id.empty() || pending_.count(id))
            refusal = "refused, no splice id";
        else if (!admitSplice(p, id, config->limits))
            refusal = "refused, too many clients waiting";
        else {
            // The timer is armed before `p` is moved into the map and while mutex_ is held. Should
            // it fire at once, failPending() has to wait for the lock and then finds the entry.
            p.timer->expires_after(milliseconds(config->limits.spliceTimeoutMs));
            p.timer->async_wait([this, id](std::error_code ec) {
                if (!ec) failPending(id, "the device did not open its data connection in time");
            });
            pending_.emplace(id, std::move(p));
            ++clients_;
        }
        // Taken over even when this client is refused, since the gates may have evicted others
        // before they said no. They are failed below, because failPending() locks mutex_.
        evicted.swap(evicted_);
    }
    for (const auto& dropped : evicted) failPending(dropped, "dropped to make room for other waiting clients", Refusal::Busy);
    if (refusal) {
        logLine(who + ": " + refusal);
        return peer->refuse(Refusal::Busy);
    }
    if (spare) {
        // No round trip to the device: its connection is there already. The
        // splice starts on the spare's thread, where its socket may be moved.
        Pending ready;
        ready.client = peer;
        ready.device = key;
        logDebug(who + ": takes the device's spare data connection");
        if (!id.empty()) {
            std::lock_guard lock(mutex_);
            // Fills up to kRecentSpares ids, then overwrites the oldest. The 257th id replaces
            // slot 0 and moves nextSpareId_ to 1; after slot 255 it wraps to 0. An id that
            // declined() has erased from the map stays in the ring, where erasing it again does
            // nothing.
            if (recentSpareIds_.size() < kRecentSpares) {
                recentSpareIds_.push_back(id);
            } else {
                recentSpares_.erase(recentSpareIds_[nextSpareId_]);
                recentSpareIds_[nextSpareId_] = id;
                nextSpareId_ = (nextSpareId_ + 1) % kRecentSpares;
            }
            recentSpares_[id] = {key, peer->address};
        }
        return asio::post(spare->executor(), [this, ready = std::move(ready), spare, id]() mutable {
            const std::string address = ready.client->address;
            splice(std::move(ready), spare, address, id);
        });
    }
    if (!attachment) {
        logDebug(who + ": asked the fleet for the device");
        // directory_ is set here, or the client would have been refused above. After Yes the
        // client goes on waiting, bounded by its timer; the other answers fail it at once instead
        // of letting it run into the timeout.
        return directory_->requestOpen(key, id, peer->address, [this, id](OpenAsked asked) {
            if (asked == OpenAsked::Yes || stopped_) return;
            failPending(id, asked == OpenAsked::NotElsewhere
                                ? "the device is attached to no other relay of the fleet"
                                : "the fleet's Redis cannot be asked now, so where the device is attached is unknown");
        });
    }
    attachment->requestSplice(id, {}, peer->address);
    logDebug(who + ": asked the device for a data connection");
    // The device may have detached after the look-up, before its waiting clients were collected.
    if (attachments_.find(key) != attachment) failPending(id, "its device detached");
}

// The client waits at the other relay, so nothing is registered here: the device is told that
// relay's address and the splice id to name there. If the device is not attached here, this only
// logs.
void Server::openForFleet(const OpenRequest& request) {
    if (stopped_) return;
    const std::string name = deviceName(request.device.first, request.device.second);
    auto attachment = attachments_.find(request.device);
    if (!attachment) return logLine("the fleet asked for " + name + ", which is not attached here");
    attachment->requestSplice(request.splice, request.relay, request.client);
    logDebug("device " + name + " asked to open a data connection at " + printable(request.relay));
}

void Server::failedProof(const std::string& address, const std::string& who, const std::string& what) {
    // Empty when no line is due, which keeps repeated failures from filling the log. The failure
    // itself is counted either way.
    std::optional<daemon::PenaltyBox::Summary> summary;
    {
        std::lock_guard lock(gateMutex_);
        summary = penalties_.failed(daemon::PenaltyBox::sourceOf(address), daemon::PenaltyBox::prefixOf(address));
    }
    if (summary)
        logLine(who + ": " + what +
                (summary->failures > 1 ? " (" + std::to_string(summary->failures) + " failed proofs from " +
                                             address + " since its last line)"
                                       : std::string()) +
                (summary->shutOut.count() > 0
                     ? "; its connections are closed for " + std::to_string(summary->shutOut.count()) + " ms"
                     : std::string()));
}

// The client needs a place in two gates, its device's first and then the one shared by all
// devices. A ticket of 0 means no place, and if the second gate refuses, the first place is given
// back.
bool Server::admitSplice(Pending& p, const std::string& id, const relay::RelayLimits& limits) {
    const std::size_t perSource = limits.maxPendingSplicesPerSource;
    const std::string& source = p.client->address;
    // Kept by the gates and called when this client's place is taken by another. It only notes the
    // id, because it runs under mutex_, which failPending() would lock again.
    auto drop = [this, id] { evicted_.push_back(id); };
    auto forDevice = deviceSplices_.try_emplace(p.device, daemon::HandshakeGate::Limits{}).first;
    forDevice->second.setLimits({limits.maxPendingSplicesPerDevice, perSource, 4 * perSource, 0, 24});
    p.deviceTicket = forDevice->second.admit(source, drop);
    if (p.deviceTicket != 0) {
        spliceGate_.setLimits({limits.maxPendingSplices, perSource, 4 * perSource, 0, 24});
        p.sourceTicket = spliceGate_.admit(source, drop);
        if (p.sourceTicket != 0) return true;
        forDevice->second.release(p.deviceTicket);
    }
    // A gate without clients is erased, so the map holds only devices that somebody waits for.
    if (forDevice->second.pending() == 0) deviceSplices_.erase(forDevice);
    return false;
}

// Gives back both places. Needs mutex_ held, and is called once the entry has left pending_. The
// device's gate may be gone already, as stop() clears them all.
void Server::releaseSplice(const Pending& p) {
    spliceGate_.release(p.sourceTicket);
    auto forDevice = deviceSplices_.find(p.device);
    if (forDevice == deviceSplices_.end()) return;
    forDevice->second.release(p.deviceTicket);
    if (forDevice->second.pending() == 0) deviceSplices_.erase(forDevice);
}

// Ends a waiting client from a timeout, an eviction, a detachment or a negative answer of the
// fleet. Several of these may race with each other and with acceptSplice(); the one that finds the
// entry wins and the rest return without effect.
void Server::failPending(const std::string& splice, const std::string& why, Refusal reason) {
    Pending p;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(splice);
        if (it == pending_.end()) return;
        p = std::move(it->second);
        pending_.erase(it);
        releaseSplice(p);
        --clients_;
    }
    asio::post(p.client->executor(), [timer = p.timer] { timer->cancel(); });
    logLine("client " + p.client->description + " for " + deviceName(p.device.first, p.device.second) + ": " + why);
    p.client->refuse(reason);
}

// The device names a client by its splice id, which is either still pending or among the recent
// spares. In both cases the client's address is charged with a failed proof, just as if its server
// key had been rejected here.
void Server::declined(Attachment* attachment, const std::string& splice) {
    Pending p;
    std::string spareClient;
    {
        std::lock_guard lock(mutex_);
        // Only the device asked may decline its client.
        auto it = pending_.find(splice);
        auto spare = recentSpares_.find(splice);
        if (it != pending_.end() && it->second.device == attachment->device()) {
            p = std::move(it->second);
            pending_.erase(it);
            releaseSplice(p);
            --clients_;
        } else if (spare != recentSpares_.end() && spare->second.first == attachment->device()) {
            // Spliced already: the device closes it; the client's source pays all the same.
            spareClient = spare->second.second;
            // Erased so that a second decline of the same id is not charged again. clients_ is
            // left alone, as the end of the splice takes this client off.
            recentSpares_.erase(spare);
        } else {
            return;
        }
    }
    const std::string name = deviceName(attachment->device().first, attachment->device().second);
    // Each of these is a summary line at most: they come as fast as the attacker.
    const std::string what = "the device declined it (its tokens keep failing there)";
    // No client in `p` means the spare case: the connection is spliced, so there is no one to
    // refuse here.
    if (!p.client) return failedProof(spareClient, "client " + spareClient + " for " + name, what);
    asio::post(p.client->executor(), [timer = p.timer] { timer->cancel(); });
    failedProof(p.client->address, "client " + p.client->description + " for " + name, what);
    p.client->refuse(Refusal::Busy);
}

void Server::acceptSplice(std::shared_ptr<Peer> peer, const Message& m) {
    Pending p;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(m.splice);
        // Only the device that was asked may take the client.
        if (it != pending_.end() && !peer->fingerprint.empty() && peer->fingerprint == it->second.fingerprint) {
            p = std::move(it->second);
            pending_.erase(it);
            // Frees the places among the waiting clients but keeps clients_ as it is: the client
            // goes from pending to spliced and is taken off when the splice ends.
            releaseSplice(p);
            found = true;
        }
    }
    if (!found) {
        logLine("data connection from " + peer->description + " for no waiting client; closed");
        return peer->refuse(Refusal::UnknownSplice);
    }
    asio::post(p.client->executor(), [timer = p.timer] { timer->cancel(); });
    splice(std::move(p), std::move(peer));
}

// Joins the two connections once the client has left pending_ or taken a spare. It is counted in
// clients_ by then, and the end callback below is what takes it off.
void Server::splice(Pending p, std::shared_ptr<Peer> device, const std::string& clientAddress, const std::string& id) {
    const std::string name = deviceName(p.device.first, p.device.second);
    auto client = p.client;
    // Both halves on the client's thread, so that no chunk has to cross threads.
    // Should that fail, each half stays on its own thread, which the splice handles too.
    std::error_code ec;
    device->socket->rebind(client->executor(), ec);
    auto splice = std::make_shared<Splice>(
        client, device, milliseconds(config()->limits.idleTimeoutMs),
        [this, name, who = client->description](Splice* ended, const Splice::Totals& t) {
            {
                std::lock_guard lock(mutex_);
                --clients_;
                splices_.erase(ended);
            }
            logLine("client " + who + " for " + name + ": splice ended (" + std::to_string(t.toDevice) +
                    " bytes to the device, " + std::to_string(t.toClient) + " to the client)");
        });
    {
        std::lock_guard lock(mutex_);
        // Registered before the "ok" messages go out, since a failed write closes the splice and
        // its end callback erases this entry. The weak pointer lets the splice be freed once
        // nothing else uses it.
        splices_[splice.get()] = splice;
    }
    // Both hear "ok" before the first spliced byte; a failed write ends the splice.
    auto remaining = std::make_shared<std::atomic<int>>(2);
    auto written = [splice, remaining](std::error_code ec) {
        if (ec) return splice->close();
        if (--*remaining == 0) splice->start();
    };
    // Each side learns where the relay sees it from: its candidate for going direct.
    client->send(relay::okMessage({}, client->observed), written);
    device->send(relay::okMessage(clientAddress, device->observed, id), written);
    logDebug("client " + client->description + " for " + name + ": spliced to the device's " + device->description);
}

// Gives the spare only if it came with this very attachment, so an old attachment that ends late
// cannot take the spare of its successor. Setting `taken` tells the wait handler in standby() that
// the connection has a new owner and must not be closed from there.
std::shared_ptr<Peer> Server::takeSpare(const relay::DeviceKey& device, const Attachment* attachment) {
    auto it = spares_.find(device);
    if (it == spares_.end() || it->second.attachment != attachment) return nullptr;
    auto peer = it->second.peer;
    it->second.taken->store(true);
    spares_.erase(it);
    return peer;
}

void Server::dropSpare(const relay::DeviceKey& device, const Attachment* attachment) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        peer = takeSpare(device, attachment);
    }
    if (peer) peer->close();
}

// Keeps one spare per device, and a newer one replaces the older. The spare is stored first, then
// watched, and the attachment is looked up again at the end.
void Server::standby(std::shared_ptr<Peer> peer, const Message& m) {
    const std::string name = deviceName(m.productId, m.deviceId);
    relay::DeviceKey key{m.productId, m.deviceId};
    // Only for a device attached here, by the key it attached with.
    auto attachment = attachments_.find(key);
    if (!attachment || peer->fingerprint.empty() || peer->fingerprint != attachment->fingerprint()) {
        logLine("spare data connection from " + peer->description + " for " + name + ", not attached here; refused");
        return peer->refuse(attachment ? Refusal::FingerprintMismatch : Refusal::DeviceNotAttached);
    }
    Spare spare{peer, attachment.get(), std::make_shared<std::atomic<bool>>(false)};
    std::shared_ptr<Peer> replaced;
    {
        std::lock_guard lock(mutex_);
        auto it = spares_.find(key);
        if (it != spares_.end()) {
            // Marks the old spare as dealt with, so its wait handler returns when the close below
            // ends the wait.
            it->second.taken->store(true);
            replaced = it->second.peer;
            it->second = spare;
        } else {
            spares_.emplace(key, spare);
        }
    }
    if (replaced) replaced->close();
    logLine("device " + name + " holds a spare data connection from " + peer->description);
    // The device sends nothing more on it: anything readable is its end (or a
    // fault), and then the spare is gone.
    peer->socket->lowest_layer().async_wait(
        asio::socket_base::wait_read, [this, key, weak = std::weak_ptr<Peer>(peer), taken = spare.taken](std::error_code) {
            // Taken by a client, replaced or dropped: whoever did that now answers for the
            // connection.
            if (taken->load()) return;
            std::shared_ptr<Peer> gone;
            {
                std::lock_guard lock(mutex_);
                auto it = spares_.find(key);
                // Compares the shared flag's pointer, not its value. It is unique to each spare,
                // so a newer spare of the same device is not mistaken for this one.
                if (it != spares_.end() && it->second.taken == taken) {
                    gone = it->second.peer;
                    spares_.erase(it);
                }
            }
            if (gone) gone->close();
        });
    // Detached meanwhile: its spare must not outlive it.
    if (attachments_.find(key) != attachment) dropSpare(key, attachment.get());
}

}  // namespace tandem::relay_server
