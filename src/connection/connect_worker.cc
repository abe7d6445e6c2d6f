#include "connection/connect_worker.hpp"

#include "connection/connect.hpp"
#include "connection/napi_tandem_connection.hpp"
#include "module_data.hpp"

namespace tandem::addon {

ConnectWorker::ConnectWorker(Napi::Env env, ConnectionParameters&& parameters,
                             std::optional<std::int64_t> timeout)
    : Napi::AsyncWorker(env),
      deferred_(Napi::Promise::Deferred::New(env)),
      parameters_(std::move(parameters)),
      timeout_(timeout),
      waiting_(moduleData(env)->waitingJobs) {}

// A result still here (the object could not be made) is closed and released.
ConnectWorker::~ConnectWorker() = default;

void ConnectWorker::Execute() {
    try {
        result_ = connect(parameters_, timeout_, waiting_.get());
    } catch (const std::exception& e) {
        SetError(*e.what() ? e.what() : "Connect failed");
    }
}

void ConnectWorker::OnOK() {
    Napi::Env env = Env();
    Napi::HandleScope scope(env);
    try {
        Napi::Object object = Napi_tandem_connection::newInstance(env);
        Napi_tandem_connection::Unwrap(object)->adopt(std::move(result_));
        deferred_.Resolve(object);
    } catch (const Napi::Error& e) {
        // The connection stays in result_ and is closed with the job.
        deferred_.Reject(e.Value());
    }
}

void ConnectWorker::OnError(const Napi::Error& error) {
    Napi::HandleScope scope(Env());
    deferred_.Reject(error.Value());
}

}  // namespace tandem::addon
