// The browser: the service cache on the sockets, with the continuous query
// of RFC 6762 5.2 (first after 20-120 ms, then 1 s, doubling to 60 minutes).
#include "mdns/browser.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "core/context.hpp"
#include "mdns/query.hpp"
#include "mdns/service_cache.hpp"
#include "mdns/shared_cache.hpp"
#include "mdns/transport.hpp"

namespace tandem::mdns {

namespace {

using Clock = ServiceCache::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kMaxInterval{3600};
// Known answers beyond this many are left out: the query stays a few packets.
constexpr std::size_t kMaxKnownAnswers = 256;

class BrowserImpl final : public Browser, public std::enable_shared_from_this<BrowserImpl> {
public:
    BrowserImpl(std::shared_ptr<Context> context, std::string subtype, Callback callback, Mode mode)
        : context_(std::move(context)),
          io_(context_->io()),
          callback_(std::move(callback)),
          mode_(mode),
          cache_(subtype),
          queryTimer_(io_),
          cacheTimer_(io_),
          rng_(std::random_device{}()) {}

    bool start() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;
        if (transport_) return true;
        std::weak_ptr<BrowserImpl> weak = shared_from_this();
        transport_ = Transport::open(io_, [weak](const std::uint8_t* data, std::size_t size,
                                                 const asio::ip::udp::endpoint& from, const Link& link) {
            if (auto self = weak.lock()) self->onPacket(data, size, from, link);
        });
        if (!transport_) return false;
        hook_ = context_->addStopHook([weak] {
            if (auto self = weak.lock()) self->stop();
        });
        auto self = shared_from_this();
        context_->post([self] { self->begin(); });
        return true;
    }

    void stop() override {
        if (stopped_.exchange(true)) return;
        std::uint64_t hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = hook_;
            hook_ = 0;
        }
        if (hook) context_->removeStopHook(hook);
        auto self = shared_from_this();
        if (context_->onIoThread()) close();
        else context_->post([self] { self->close(); });
    }

private:
    void begin() {
        if (stopped_) return;
        transport_->start();
        if (mode_ == Mode::Lookup) {
            query();
            return;
        }
        queryTimer_.expires_after(milliseconds(20 + rng_() % 101));
        waitQuery();
    }

    void close() {
        std::error_code ec;
        queryTimer_.cancel();
        cacheTimer_.cancel();
        std::lock_guard<std::mutex> lock(mutex_);
        if (transport_) transport_->close();
    }

    void waitQuery() {
        std::weak_ptr<BrowserImpl> weak = shared_from_this();
        queryTimer_.async_wait([weak](const std::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->stopped_) return;
            self->query();
        });
    }

    void query() {
        dns::Question q;
        q.name = cache_.browsing();
        q.type = dns::PTR;
        // The first query is a one-shot query (RFC 6762 5.1): answered at
        // once by unicast to a port of our own, even for records multicast
        // less than a second ago, and whoever else holds port 5353 on this
        // host. The later ones go from 5353 and ask for multicast answers, to
        // keep every cache on the link fresh.
        const bool first = firstQuery_;
        firstQuery_ = false;
        send({q}, cache_.knownAnswers(Clock::now(), kMaxKnownAnswers), first);
        queryTimer_.expires_after(interval_);
        interval_ = std::min(interval_ * 2, kMaxInterval);
        waitQuery();
    }

    void send(const std::vector<dns::Question>& questions, const std::vector<dns::Record>& known,
              bool oneShot = false) {
        auto packets = buildQueries(questions, known);
        for (auto& p : packets) {
            auto packet = std::make_shared<const std::vector<std::uint8_t>>(std::move(p));
            for (std::size_t i = 0; i < transport_->links().size(); ++i) {
                if (oneShot) transport_->oneShot(i, packet);
                else transport_->multicast(i, packet);
            }
        }
    }

    void onPacket(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& from,
                  const Link& link) {
        if (stopped_) return;
        // RFC 6762 6: responses from any port but 5353 are not mDNS.
        if (from.port() != kMdnsPort) return;
        auto message = dns::parse(data, size);
        if (!message || !acceptable(*message) || !message->response()) return;
        std::vector<ServiceCache::Event> events;
        cache_.takeResponse(*message, link.index, Clock::now(), events);
        deliver(events);
        armCacheTimer();
    }

    void deliver(const std::vector<ServiceCache::Event>& events) {
        for (const auto& e : events) {
            if (stopped_) return;
            SharedCache::instance().take(e.action, e.info);
            try {
                callback_(e.action, e.info);
            } catch (...) {
                // The caller's trouble must not end browsing for the others.
            }
        }
    }

    void armCacheTimer() {
        const auto deadline = cache_.nextDeadline();
        if (deadline == Clock::time_point::max() || (cacheTimerSet_ && cacheTimerAt_ <= deadline)) return;
        cacheTimerSet_ = true;
        cacheTimerAt_ = deadline;
        cacheTimer_.expires_at(deadline);
        std::weak_ptr<BrowserImpl> weak = shared_from_this();
        cacheTimer_.async_wait([weak](const std::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->stopped_) return;
            self->cacheTimerSet_ = false;
            self->tick();
        });
    }

    void tick() {
        std::vector<ServiceCache::Event> events;
        std::vector<dns::Question> questions;
        cache_.tick(Clock::now(), events, questions);
        if (!questions.empty()) send(questions, {});
        deliver(events);
        armCacheTimer();
    }

    std::shared_ptr<Context> context_;  // first: the timers and sockets below use its io_context
    asio::io_context& io_;
    Callback callback_;
    const Mode mode_;
    bool firstQuery_ = true;
    ServiceCache cache_;
    asio::steady_timer queryTimer_;
    asio::steady_timer cacheTimer_;
    bool cacheTimerSet_ = false;
    Clock::time_point cacheTimerAt_;
    seconds interval_{1};
    std::minstd_rand rng_;

    std::mutex mutex_;  // guards transport_ and hook_ against a start and stop from other threads
    std::shared_ptr<Transport> transport_;
    std::uint64_t hook_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<Browser> Browser::create(std::shared_ptr<Context> context, std::string subtype, Callback callback,
                                         Mode mode) {
    if (!context) return nullptr;
    return std::make_shared<BrowserImpl>(std::move(context), std::move(subtype), std::move(callback), mode);
}

}  // namespace tandem::mdns
