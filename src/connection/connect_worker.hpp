// The background job of a connect function: runs the connect procedure on
// the worker pool and settles its promise with a new TandemConnection.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "connection/connection_parameters.hpp"
#include "connection/connection_resources.hpp"
#include "connection/waiting_jobs.hpp"

namespace tandem::addon {

class ConnectWorker : public Napi::AsyncWorker {
public:
    ConnectWorker(Napi::Env env, ConnectionParameters&& parameters,
                  std::optional<std::int64_t> timeout);
    ~ConnectWorker() override;

    Napi::Promise promise() const { return deferred_.Promise(); }

protected:
    void Execute() override;
    void OnOK() override;
    void OnError(const Napi::Error& error) override;

private:
    Napi::Promise::Deferred deferred_;
    ConnectionParameters parameters_;
    std::optional<std::int64_t> timeout_;
    std::unique_ptr<ConnectionResources> result_;
    std::shared_ptr<WaitingJobs> waiting_;
};

}  // namespace tandem::addon
