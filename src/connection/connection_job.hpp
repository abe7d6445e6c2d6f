// The common part of the jobs of one TandemConnection: a promise, the object
// it works on, a reference that keeps that object alive until the job ends,
// and the hand-over to the object's next job.
#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "connection/connection_resources.hpp"
#include "connection/waiting_jobs.hpp"

namespace tandem::addon {

class Napi_tandem_connection;

class ConnectionJob : public Napi::AsyncWorker {
public:
    Napi::Promise promise() const { return deferred_.Promise(); }
    void reject(const Napi::Error& error) { deferred_.Reject(error.Value()); }

protected:
    explicit ConnectionJob(Napi_tandem_connection* target);

    // The work of the job, on a worker-pool thread; may throw.
    virtual void run() = 0;
    // Null for an object made with new.
    ConnectionResources* resources() const;

    void Execute() final;
    void OnOK() override;
    void OnError(const Napi::Error& error) override;
    void Destroy() override;

    Napi::Promise::Deferred deferred_;

private:
    Napi_tandem_connection* target_;
    Napi::ObjectReference keepAlive_;
    std::shared_ptr<WaitingJobs> waiting_;
};

}  // namespace tandem::addon
