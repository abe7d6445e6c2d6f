// What runs when a future completes through its callback.
#pragma once

#include <functional>
#include <utility>

#include "tandem_client.h"

namespace tandem::client {

class FutureCallback {
public:
    virtual ~FutureCallback() = default;
    virtual void invoke(TandemClientError errorCode) = 0;
};

class FunctionFutureCallback : public FutureCallback {
public:
    explicit FunctionFutureCallback(std::function<void(TandemClientError)> fn) : fn_(std::move(fn)) {}
    void invoke(TandemClientError errorCode) override {
        if (fn_) fn_(errorCode);
    }

private:
    std::function<void(TandemClientError)> fn_;
};

}  // namespace tandem::client
