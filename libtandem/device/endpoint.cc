// Not accepting connections yet.
#include "endpoint.hpp"

namespace tandem::device {
struct Endpoint::Impl {
    asio::io_context& io;
    std::uint16_t port;
};
Endpoint::Endpoint(asio::io_context& io, const Options& o, EVP_PKEY*) : impl_(new Impl{io, o.listenPort}) {}
Endpoint::~Endpoint() = default;
void Endpoint::start() {}
std::uint16_t Endpoint::port() const { return impl_->port; }
void Endpoint::shutdown(std::function<void()> done) { asio::post(impl_->io, std::move(done)); }
}  // namespace tandem::device
