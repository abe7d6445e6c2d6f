#include "client/owned_future.hpp"

#include <utility>

namespace tandem::client {

namespace {

// What stays behind when a wrapper goes before its future resolved.
struct PendingRelease {
    std::unique_ptr<TandemClientMdnsResult*> resultSlot;
};

void freeResultIn(TandemClientMdnsResult** slot) {
    if (slot && *slot) {
        tandem_client_mdns_result_free(*slot);
        *slot = nullptr;
    }
}

void releaseWhenResolved(TandemClientFuture* future, TandemClientError, void* data) {
    std::unique_ptr<PendingRelease> pending(static_cast<PendingRelease*>(data));
    freeResultIn(pending->resultSlot.get());
    tandem_client_future_free(future);
}

}  // namespace

OwnedFuture::OwnedFuture(TandemClient* client, bool withResultSlot)
    : resultSlot_(withResultSlot ? std::make_unique<TandemClientMdnsResult*>(nullptr) : nullptr),
      future_(tandem_client_future_new(client)) {}

OwnedFuture::~OwnedFuture() {
    if (!future_) return;
    if (waited_.load()) {
        freeResultIn(resultSlot_.get());
        tandem_client_future_free(future_);
        return;
    }
    auto* pending = new PendingRelease{std::move(resultSlot_)};
    tandem_client_future_set_callback(future_, &releaseWhenResolved, pending);
}

void OwnedFuture::setCallback(std::shared_ptr<FutureCallback> callback) {
    callback_ = std::move(callback);
    selfReference_ = weak_from_this().lock();
    tandem_client_future_set_callback(future_, &completionCallback, this);
}

void OwnedFuture::completionCallback(TandemClientFuture*, TandemClientError errorCode,
                                     void* wrapper) {
    auto* self = static_cast<OwnedFuture*>(wrapper);
    self->markWaited();
    if (self->callback_) self->callback_->invoke(errorCode);
    // May be the last reference: the wrapper is released here.
    std::shared_ptr<OwnedFuture> keep = std::move(self->selfReference_);
}

}  // namespace tandem::client
