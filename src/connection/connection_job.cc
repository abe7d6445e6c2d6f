#include "connection/connection_job.hpp"

#include <exception>

#include "connection/napi_tandem_connection.hpp"
#include "module_data.hpp"

namespace tandem::addon {

ConnectionJob::ConnectionJob(Napi_tandem_connection* target)
    : Napi::AsyncWorker(target->Env()),
      deferred_(Napi::Promise::Deferred::New(target->Env())),
      target_(target),
      keepAlive_(Napi::Persistent(target->Value())),
      waiting_(moduleData(target->Env())->waitingJobs) {}

ConnectionResources* ConnectionJob::resources() const { return target_->resources(); }

void ConnectionJob::Execute() {
    try {
        ConnectionResources* r = resources();
        WaitingJobs::Entry entry = waiting_->enter(r ? r->sharedContext() : nullptr);
        run();
    } catch (const std::exception& e) {
        SetError(*e.what() ? e.what() : "Unknown error");
    }
}

void ConnectionJob::OnOK() {
    Napi::HandleScope scope(Env());
    deferred_.Resolve(Env().Undefined());
}

void ConnectionJob::OnError(const Napi::Error& error) {
    Napi::HandleScope scope(Env());
    deferred_.Reject(error.Value());
}

void ConnectionJob::Destroy() {
    Napi_tandem_connection* target = target_;
    // Keeps the object alive until its next job is under way.
    Napi::ObjectReference keep = std::move(keepAlive_);
    delete this;
    target->jobDone();
}

}  // namespace tandem::addon
