// Not announcing yet.
#include "announcer.hpp"

namespace tandem::device {
struct Announcer::Impl {
    asio::io_context& io;
};
Announcer::Announcer(asio::io_context& io, const Options&, std::uint16_t) : impl_(new Impl{io}) {}
Announcer::~Announcer() = default;
void Announcer::start() {}
void Announcer::goodbye(std::function<void()> done) { asio::post(impl_->io, std::move(done)); }
}  // namespace tandem::device
