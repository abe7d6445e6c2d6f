#include "relay_client/relay_connector.hpp"

#include <openssl/crypto.h>

#include <atomic>

#include "p2p/candidates.hpp"
#include "relay_protocol/dial.hpp"
#include "relay_protocol/proof.hpp"

namespace tandem::relay {
namespace {

using Done = std::function<void(TandemClientError, std::unique_ptr<ByteStream>)>;

TandemClientError codeOf(const DialResult& r) {
    switch (r.failure) {
        case DialFailure::None: break;
        case DialFailure::TimedOut: return TANDEM_CLIENT_EC_TIMED_OUT;
        case DialFailure::Cancelled: return TANDEM_CLIENT_EC_ABORTED;
        default: return TANDEM_CLIENT_EC_RELAY_UNREACHABLE;
    }
    if (r.answer.type == MessageType::Ok) return TANDEM_CLIENT_EC_OK;
    if (r.answer.type != MessageType::Refused) return TANDEM_CLIENT_EC_RELAY_UNREACHABLE;
    switch (r.answer.reason) {
        case Refusal::ServerKeyRejected: return TANDEM_CLIENT_EC_SERVER_KEY_REJECTED;
        case Refusal::DeviceNotAttached: return TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED;
        default: return TANDEM_CLIENT_EC_RELAY_UNREACHABLE;  // busy, or an answer meant for a device
    }
}

// Holds the secret only until the proof is made.
struct SecretKey {
    std::string text;
    ~SecretKey() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

}  // namespace

Cancel connectThroughRelayAt(asio::io_context& io, HostPort relay, std::chrono::milliseconds timeout,
                             RelayRequest request, Done done) {
    if (!validId(request.productId) || !validId(request.deviceId)) {
        // The relay can list no device by such an id.
        OPENSSL_cleanse(request.serverKey.data(), request.serverKey.size());
        asio::post(io, [done = std::move(done)] { done(TANDEM_CLIENT_EC_DEVICE_NOT_ATTACHED, nullptr); });
        return [] {};
    }
    TlsContext tls;
    try {
        // One for the process: making a context costs about as much as a TLS handshake.
        static const TlsContext shared = makeRelayClientContext(nullptr);
        tls = shared;
    } catch (const std::exception&) {
        asio::post(io, [done = std::move(done)] { done(TANDEM_CLIENT_EC_RELAY_UNREACHABLE, nullptr); });
        return [] {};
    }
    auto key = std::make_shared<SecretKey>();
    key->text = std::move(request.serverKey);
    auto first = [key, productId = request.productId, deviceId = request.deviceId](const std::string& binding) {
        std::string proof = serverKeyProof(key->text, binding, productId, deviceId);
        OPENSSL_cleanse(key->text.data(), key->text.size());
        key->text.clear();
        if (proof.empty()) return std::optional<Message>();
        return std::optional<Message>(connectMessage(productId, deviceId, std::move(proof)));
    };
    // Set by cancel, read on the io thread: once cancelled, no late success is handed out.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const bool sharePort = request.sharePort;
    auto dial = std::make_shared<Dial>(
        io, std::move(relay), tls, timeout, std::move(first),
        [cancelled, sharePort, done = std::move(done)](DialResult r) {
            TandemClientError code = cancelled->load() ? TANDEM_CLIENT_EC_ABORTED : codeOf(r);
            if (code != TANDEM_CLIENT_EC_OK) {
                if (r.socket) {
                    std::error_code ignored;
                    r.socket->lowest_layer().close(ignored);
                }
                return done(code, nullptr);
            }
            const std::string description = "relay " + describePeer(r.socket->lowest_layer());
            std::optional<PunchOrigin> origin;
            if (sharePort) origin = p2p::originOf(r.socket->lowest_layer(), r.answer.observed);
            done(TANDEM_CLIENT_EC_OK, makeRelayByteStream(std::move(r.socket), description, std::move(origin)));
        });
    if (sharePort) dial->sharePort();
    dial->start();
    std::weak_ptr<Dial> weak = dial;
    return [weak, cancelled] {
        cancelled->store(true);
        // A dial that is gone has already answered.
        if (auto d = weak.lock()) asio::post(d->executor(), [d] { d->cancel(); });
    };
}

}  // namespace tandem::relay
