// The common owner of one library future: callback registration, the waited
// mark, and a release that never frees a future the library may still use.
#pragma once

#include <atomic>
#include <memory>

#include "client/basic_future.hpp"
#include "tandem_client.h"

namespace tandem::client {

class OwnedFuture : public BasicFuture, public std::enable_shared_from_this<OwnedFuture> {
public:
    OwnedFuture(const OwnedFuture&) = delete;
    OwnedFuture& operator=(const OwnedFuture&) = delete;

    void setCallback(std::shared_ptr<FutureCallback> callback) override;
    TandemClientFuture* handle() const override { return future_; }

protected:
    // withResultSlot: the future delivers an mDNS result into a slot whose
    // address must stay valid until the library resolves it.
    OwnedFuture(TandemClient* client, bool withResultSlot);
    // A waited future is freed now. One that may still be pending is handed
    // to its own completion, which frees it (and a result delivered into the
    // slot) once the library resolves it.
    ~OwnedFuture() override;

    void markWaited() { waited_.store(true); }
    // Null unless made with a result slot.
    TandemClientMdnsResult** resultSlot() const { return resultSlot_.get(); }

private:
    static void completionCallback(TandemClientFuture* future, TandemClientError errorCode,
                                   void* wrapper);

    std::unique_ptr<TandemClientMdnsResult*> resultSlot_;
    TandemClientFuture* future_;
    std::shared_ptr<OwnedFuture> selfReference_;
    std::shared_ptr<FutureCallback> callback_;
    std::atomic<bool> waited_{false};
};

}  // namespace tandem::client
