#include "fleet.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "log.hpp"
#include "redis_keys.hpp"
#include "relay_protocol/control_message.hpp"
#include "relay_protocol/host_port.hpp"
#include "relay_protocol/proof.hpp"

namespace tandem::relay_server {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Deletes an attachment record only while it still names this relay: the
// device may have attached to another relay since, which wrote its own.
const char* const kDeleteIfOurs =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// Refreshes a record unless another relay wrote its own since: the device
// attached there later, and this relay has not noticed yet that it left.
const char* const kRefreshIfOurs =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == false or v == ARGV[1] then return redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end return 0";

// A command that hangs frees the look-up thread soon, and a lost link is tried again soon.
RedisTiming lookupTiming(const RedisTiming& timing) {
    RedisTiming t = timing;
    t.commandBound = std::min(timing.commandBound, std::max(std::chrono::milliseconds(250), 5 * timing.lookup));
    t.retry = std::min(timing.retry, std::chrono::milliseconds(250));
    t.tick = std::chrono::hours(1);
    return t;
}

std::string newRelayId() {
    std::string id = relay::randomHex(16);
    if (id.empty()) throw std::runtime_error("no random bytes for the relay's id in the fleet");
    return id;
}

}  // namespace

Fleet::Fleet(asio::io_context& io, FleetSettings settings)
    : io_(io), settings_(std::move(settings)), id_(newRelayId()),
      record_(json({{"relay", id_}, {"address", settings_.advertise}}).dump()),
      // Three ping intervals, as the relay itself waits for a silent device; never
      // shorter than three of the worker's ticks, which refresh the records.
      recordLife_(3 * std::max<milliseconds>(milliseconds(settings_.limits.pingIntervalMs), settings_.timing.tick)),
      worker_(settings_.redis, settings_.timing),
      lookups_(settings_.redis, lookupTiming(settings_.timing), /*reports=*/false), registry_(worker_, io, settings_.limits),
      subscriber_(
          settings_.redis, settings_.timing, {redis_keys::kChanged, redis_keys::relayChannel(id_)},
          [this](const std::string& channel, const std::string& message) {
              if (channel == redis_keys::kChanged) registry_.invalidate();
              else received(message);
          },
          [this](bool up) {
              if (up) registry_.invalidate();
              worker_.subscribed(up);
          }) {
    worker_.onConnected([this](RedisLink& link) { refreshAll(link); });
    worker_.onTick([this](RedisLink& link) {
        if (std::chrono::steady_clock::now() - refreshed_ >= recordLife_ / 3) refreshAll(link);
    });
}

Fleet::~Fleet() { stop(); }

void Fleet::onOpenRequest(std::function<void(OpenRequest)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onOpen_ = std::move(handler);
}

void Fleet::start() {
    worker_.start();
    lookups_.start();
    subscriber_.start();
}

void Fleet::stop() {
    std::set<relay::DeviceKey> ours;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        ours.swap(attached_);
    }
    registry_.stop();
    subscriber_.stop();
    lookups_.stop();
    // Queued last: the worker runs it before it ends, when Redis answers.
    worker_.post({[this, ours](RedisLink& link) {
                      std::vector<RedisCommand> deletes;
                      for (const auto& device : ours)
                          deletes.push_back({"EVAL", kDeleteIfOurs, "1", redis_keys::attachment(device), record_});
                      if (!deletes.empty()) link.runAll(deletes);
                  },
                  nullptr});
    worker_.stop();
}

void Fleet::refreshAll(RedisLink& link) {
    std::vector<RedisCommand> sets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& device : attached_)
            sets.push_back({"EVAL", kRefreshIfOurs, "1", redis_keys::attachment(device), record_,
                            std::to_string(recordLife_.count())});
    }
    refreshed_ = std::chrono::steady_clock::now();
    if (!sets.empty()) link.runAll(sets);
}

void Fleet::attached(const relay::DeviceKey& device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        attached_.insert(device);
    }
    // The latest attachment wins. Failing is fine: the record is written again when Redis is back.
    worker_.post({[this, device](RedisLink& link) {
                      link.run({"SET", redis_keys::attachment(device), record_, "PX",
                                std::to_string(recordLife_.count())});
                  },
                  nullptr});
}

void Fleet::detached(const relay::DeviceKey& device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        attached_.erase(device);
    }
    // Failing leaves a record that expires by itself.
    worker_.post({[this, device](RedisLink& link) {
                      link.run({"EVAL", kDeleteIfOurs, "1", redis_keys::attachment(device), record_});
                  },
                  nullptr});
}

void Fleet::requestOpen(const relay::DeviceKey& device, const std::string& splice, const std::string& client,
                        std::function<void(OpenAsked)> done) {
    // Answered once: by the look-up, or by the deadline when Redis is slower.
    struct Lookup {
        std::atomic<bool> answered{false};
        std::function<void(OpenAsked)> done;
        asio::steady_timer deadline;
        explicit Lookup(asio::io_context& io) : deadline(io) {}
    };
    auto lookup = std::make_shared<Lookup>(io_);
    lookup->done = std::move(done);
    auto answer = [this, lookup](OpenAsked asked) {
        if (lookup->answered.exchange(true)) return;
        asio::post(io_, [lookup, asked] {
            lookup->deadline.cancel();
            lookup->done(asked);
        });
    };
    lookup->deadline.expires_after(settings_.timing.lookup);
    lookup->deadline.async_wait([answer](const std::error_code& ec) {
        if (!ec) answer(OpenAsked::Unknown);
    });
    lookups_.post({[this, device, splice, client, answer, lookup](RedisLink& link) {
                      if (lookup->answered) return;  // too late: the client was told already
                      const std::string record = replyString(link.run({"GET", redis_keys::attachment(device)}).get());
                      json where = json::parse(record, nullptr, /*allow_exceptions=*/false);
                      if (!where.is_object() || !where.contains("relay") || !where["relay"].is_string() ||
                          where["relay"] == id_)
                          return answer(OpenAsked::NotElsewhere);
                      // The other relay would send the device to a client that is gone.
                      if (lookup->answered) return;
                      const json request = {{"productId", device.first},
                                            {"deviceId", device.second},
                                            {"splice", splice},
                                            {"relay", settings_.advertise},
                                            {"client", client}};
                      const auto listeners = replyInteger(
                          link.run({"PUBLISH", redis_keys::relayChannel(where["relay"].get<std::string>()),
                                    request.dump()})
                              .get());
                      answer(listeners > 0 ? OpenAsked::Yes : OpenAsked::NotElsewhere);
                  },
                  [answer] { answer(OpenAsked::Unknown); }});
}

void Fleet::received(const std::string& message) {
    json m = json::parse(message, nullptr, /*allow_exceptions=*/false);
    auto text = [&](const char* name) {
        return m.is_object() && m.contains(name) && m[name].is_string() ? m[name].get<std::string>() : std::string();
    };
    OpenRequest request{{text("productId"), text("deviceId")}, text("splice"), text("relay"), text("client")};
    if (!relay::validId(request.device.first) || !relay::validId(request.device.second) ||
        !relay::isLowerHex(request.splice, relay::kSpliceHexLength) || !relay::parseHostPort(request.relay) ||
        (!request.client.empty() && !relay::validClientAddress(request.client))) {
        logLine("a malformed request from the fleet was ignored");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (onOpen_) asio::post(io_, [handler = onOpen_, request] { handler(request); });
}

}  // namespace tandem::relay_server
