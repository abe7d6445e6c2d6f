// The interface of the owners of library futures.
#pragma once

#include <memory>

#include "client/future_callback.hpp"
#include "tandem_client.h"

namespace tandem::client {

class BasicFuture {
public:
    virtual ~BasicFuture() = default;
    // The callback runs once, on the library's callback thread; the wrapper
    // keeps itself alive until then.
    virtual void setCallback(std::shared_ptr<FutureCallback> callback) = 0;
    // The handle to give to the library call that completes this future.
    virtual TandemClientFuture* handle() const = 0;
};

}  // namespace tandem::client
