// The device's DNS-SD presence: its instance is named by its device id, its
// host is <device id>-tandem.local, its text items say which device it is.
#include "announcer.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "daemon_support/log.hpp"
#include "daemon_support/mdns/link_watch.hpp"
#include "daemon_support/mdns/responder.hpp"
#include "mdns/transport.hpp"

namespace tandem::device {

namespace {

// How often the interfaces are looked at where the kernel does not say when
// they change: a device that starts before the network, or whose link loses
// its carrier and gets it back, is announced this soon after the link comes
// (back) up (RFC 6762 8.3).
constexpr auto kLinkCheckInterval = std::chrono::seconds(2);
// The kernel's reports of one change come in a burst: look once they are in.
constexpr auto kLinkSettle = std::chrono::milliseconds(100);

// Host labels keep to letters, digits and hyphens (RFC 952, RFC 1123).
std::string hostLabel(const std::string& deviceId) {
    std::string out;
    for (char c : deviceId) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += keep ? c : '-';
    }
    const std::string suffix = "-tandem";
    return out.substr(0, mdns::kMaxLabel - suffix.size()) + suffix;
}

mdns::ResponderConfig configFor(const Options& options, std::uint16_t port) {
    mdns::ResponderConfig c;
    c.instance = options.deviceId;
    c.host = hostLabel(options.deviceId);
    c.port = port;
    c.txt = {"productid=" + options.productId, "deviceid=" + options.deviceId};
    c.txt.insert(c.txt.end(), options.txt.begin(), options.txt.end());
    c.subtypes = options.subtypes;
    std::error_code ec;
    auto address = asio::ip::make_address(options.listenAddress, ec);
    // A wildcard listen address is reachable on every interface's own addresses.
    if (!ec && !address.is_unspecified()) c.addresses = {address};
    // 0.0.0.0 accepts IPv4 only; "::" both.
    if (!ec && address.is_unspecified() && address.is_v4()) c.ipv6 = false;
    return c;
}

}  // namespace

struct Announcer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, mdns::ResponderConfig config)
        : io(io), config(std::move(config)), watch(io), settle(io) {}

    asio::io_context& io;
    mdns::ResponderConfig config;
    std::shared_ptr<mdns::Responder> responder;
    std::shared_ptr<mdns::Responder> previous;  // still answering while `responder` probes
    // The links last announced on: a device may start before the network is up,
    // and interfaces and addresses come and go while it runs.
    std::vector<mdns::Link> links;
    asio::steady_timer watch;
    asio::steady_timer settle;
    std::shared_ptr<mdns::LinkWatch> kernel;
    bool settling = false;
    // A link announced on lost its carrier: when it is back, the list may
    // look as before, and still the link must be probed and announced again.
    bool carrierLost = false;
    bool stopped = false;

    // `keep`: the old responder goes on answering on the links it has until
    // the new one has probed and announced (links were only added, say an
    // IPv6 address became usable): the device never falls silent for them.
    void announce(bool keep = false) {
        if (keep && previous) {
            // Changed again while the new one probed: the old one still
            // answers, and the one probing gives way to a newer one.
            if (responder) responder->stop();
        } else {
            if (previous) previous->stop();
            previous = keep ? responder : nullptr;
            if (responder && !keep) responder->stop();
        }
        responder = mdns::Responder::create(io, config);
        // After a conflict the names differ from the configured ones: say which won.
        std::weak_ptr<Impl> weak = shared_from_this();
        const mdns::Responder* created = responder.get();
        responder->onAnnounced([weak, created](const std::string& instance, const std::string& host) {
            daemon::log(daemon::LogLevel::Info, "announced as \"" + instance + "\" on host " + host);
            auto self = weak.lock();
            // Only the newest one retires the old: the old one may announce
            // too, having been caught probing by the change.
            if (self && self->previous && self->responder.get() == created) {
                self->previous->stop();
                self->previous.reset();
            }
        });
        if (!responder->start()) {
            responder.reset();
            if (previous) previous->stop();
            previous.reset();
            daemon::log(daemon::LogLevel::Warning, "no multicast-capable network interface; announcing once there is one");
        }
    }

    void watchLinks() {
        watch.expires_after(kLinkCheckInterval);
        std::weak_ptr<Impl> weak = shared_from_this();
        watch.async_wait([weak](const std::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->stopped) return;
            self->checkLinks();
            self->watchLinks();
        });
    }

    void listenToKernel() {
        std::weak_ptr<Impl> weak = shared_from_this();
        kernel = mdns::LinkWatch::open(io, [weak](unsigned lost) {
            auto self = weak.lock();
            if (!self || self->stopped) return;
            for (const auto& l : self->links) self->carrierLost = self->carrierLost || (lost && l.index == lost);
            if (self->settling) return;
            self->settling = true;
            self->settle.expires_after(kLinkSettle);
            self->settle.async_wait([weak](const std::error_code& ec) {
                auto self = weak.lock();
                if (ec || !self || self->stopped) return;
                self->settling = false;
                self->checkLinks();
            });
        });
    }

    void checkLinks() {
        auto now = mdns::usableLinks();
        const bool cycled = carrierLost && now == links && !links.empty();
        carrierLost = false;
        if (now == links && !cycled) return;
        bool added = !links.empty() && !cycled;
        for (const auto& l : links) added = added && std::find(now.begin(), now.end(), l) != now.end();
        links = std::move(now);
        if (!links.empty()) daemon::log(daemon::LogLevel::Info, "network interfaces changed; probing and announcing again");
        announce(added);
    }

    void stop() {
        stopped = true;
        watch.cancel();
        settle.cancel();
        if (kernel) kernel->close();
    }
};

Announcer::Announcer(asio::io_context& io, const Options& options, std::uint16_t port)
    : impl_(std::make_shared<Impl>(io, configFor(options, port))) {}

Announcer::~Announcer() {
    impl_->stop();
    if (impl_->previous) impl_->previous->stop();
    if (impl_->responder) impl_->responder->stop();
}

void Announcer::start() {
    for (const auto& item : impl_->config.txt)
        if (item.size() > 255) throw std::runtime_error("text item too long to announce: " + item.substr(0, 40) + "...");
    for (const auto& sub : impl_->config.subtypes)
        if (sub.size() > mdns::kMaxLabel || sub.find('.') != std::string::npos)
            throw std::runtime_error("subtype cannot be announced: " + sub);
    impl_->links = mdns::usableLinks();
    impl_->listenToKernel();
    impl_->announce();
    impl_->watchLinks();
}

void Announcer::goodbye(std::function<void()> done) {
    impl_->stop();
    // Caught probing after a change: the goodbye is the old responder's,
    // whose records the network holds.
    if (impl_->previous && impl_->responder && !impl_->responder->announced()) {
        impl_->responder->stop();
        impl_->responder = std::move(impl_->previous);
    }
    if (impl_->previous) impl_->previous->stop();
    impl_->previous.reset();
    if (impl_->responder) impl_->responder->goodbye(std::move(done));
    else asio::post(impl_->io, std::move(done));
}

}  // namespace tandem::device
