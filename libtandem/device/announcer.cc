// The device's DNS-SD presence: its instance is named by its device id, its
// host is <device id>-tandem.local, its text items say which device it is.
#include "announcer.hpp"

#include <stdexcept>

#include "mdns/responder.hpp"

namespace tandem::device {

namespace {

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

struct Announcer::Impl {
    asio::io_context& io;
    mdns::ResponderConfig config;
    std::shared_ptr<mdns::Responder> responder;
};

Announcer::Announcer(asio::io_context& io, const Options& options, std::uint16_t port)
    : impl_(new Impl{io, configFor(options, port), nullptr}) {}

Announcer::~Announcer() {
    if (impl_->responder) impl_->responder->stop();
}

void Announcer::start() {
    for (const auto& item : impl_->config.txt)
        if (item.size() > 255) throw std::runtime_error("text item too long to announce: " + item.substr(0, 40) + "...");
    for (const auto& sub : impl_->config.subtypes)
        if (sub.size() > mdns::kMaxLabel || sub.find('.') != std::string::npos)
            throw std::runtime_error("subtype cannot be announced: " + sub);
    impl_->responder = mdns::Responder::create(impl_->io, impl_->config);
    if (!impl_->responder->start()) {
        impl_->responder.reset();
        throw std::runtime_error("no multicast-capable network interface to announce on");
    }
}

void Announcer::goodbye(std::function<void()> done) {
    if (impl_->responder) impl_->responder->goodbye(std::move(done));
    else asio::post(impl_->io, std::move(done));
}

}  // namespace tandem::device
