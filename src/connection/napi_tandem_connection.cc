#include "connection/napi_tandem_connection.hpp"

#include <cstdint>
#include <string>

#include "client/route_kind.hpp"
#include "connection/close_worker.hpp"
#include "connection/connection_job.hpp"
#include "connection/tunnel_workers.hpp"
#include "module_data.hpp"

namespace tandem::addon {

void Napi_tandem_connection::defineClass(Napi::Env env, Napi::Object exports) {
    Napi::Function constructor = DefineClass(
        env, "TandemConnection",
        {
            InstanceAccessor("deviceFingerprint", &Napi_tandem_connection::deviceFingerprint, nullptr),
            InstanceAccessor("clientFingerprint", &Napi_tandem_connection::clientFingerprint, nullptr),
            InstanceAccessor("tcpPort", &Napi_tandem_connection::tcpPort, nullptr),
            InstanceAccessor("route", &Napi_tandem_connection::route, nullptr),
            InstanceMethod("openTcpTunnel", &Napi_tandem_connection::openTcpTunnel),
            InstanceMethod("closeTcpTunnel", &Napi_tandem_connection::closeTcpTunnel),
            InstanceMethod("close", &Napi_tandem_connection::close),
        });
    ModuleData* data = moduleData(env);
    napi_ref reference = nullptr;
    NAPI_THROW_IF_FAILED_VOID(env, napi_create_reference(env, constructor, 1, &reference));
    data->connectionConstructor = reference;
    storeModuleData(env, data);
    exports.Set(Napi::String::New(env, "TandemConnection"), constructor);
}

Napi::Object Napi_tandem_connection::newInstance(Napi::Env env) {
    napi_value constructor = nullptr;
    NAPI_THROW_IF_FAILED(env,
                         napi_get_reference_value(env, moduleData(env)->connectionConstructor,
                                                  &constructor),
                         Napi::Object());
    return Napi::Function(env, constructor).New({});
}

Napi_tandem_connection::Napi_tandem_connection(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Napi_tandem_connection>(info) {
    if (info.Length() > 0)
        Napi::TypeError::New(info.Env(), "Napi_tandem_connection constructor requires NO arguments")
            .ThrowAsJavaScriptException();
}

// Jobs keep the object alive, so none is waiting here, except when the
// environment itself goes away; those are left alone rather than touched
// while it is torn down.
Napi_tandem_connection::~Napi_tandem_connection() { resources_.reset(); }

void Napi_tandem_connection::adopt(std::unique_ptr<ConnectionResources> resources) {
    resources_ = std::move(resources);
}

Napi::Value Napi_tandem_connection::schedule(ConnectionJob* job) {
    Napi::Promise promise = job->promise();
    if (jobRunning_) {
        waiting_.push_back(job);
        return promise;
    }
    try {
        job->Queue();
    } catch (...) {
        delete job;
        throw;
    }
    jobRunning_ = true;
    return promise;
}

void Napi_tandem_connection::jobDone() {
    jobRunning_ = false;
    while (!waiting_.empty()) {
        ConnectionJob* next = waiting_.front();
        waiting_.pop_front();
        try {
            next->Queue();
            jobRunning_ = true;
            return;
        } catch (const Napi::Error& e) {
            Napi::HandleScope scope(Env());
            next->reject(e);
            delete next;
        }
    }
}

Napi::Value Napi_tandem_connection::deviceFingerprint(const Napi::CallbackInfo& info) {
    if (!resources_) return info.Env().Null();
    return Napi::String::New(info.Env(), resources_->deviceFingerprint());
}

Napi::Value Napi_tandem_connection::clientFingerprint(const Napi::CallbackInfo& info) {
    if (!resources_) return info.Env().Null();
    return Napi::String::New(info.Env(), resources_->clientFingerprint());
}

Napi::Value Napi_tandem_connection::tcpPort(const Napi::CallbackInfo& info) {
    if (!resources_) return info.Env().Null();
    return Napi::Number::New(info.Env(), resources_->tunnelPort());
}

Napi::Value Napi_tandem_connection::route(const Napi::CallbackInfo& info) {
    if (!resources_) return info.Env().Null();
    return Napi::String::New(info.Env(), client::routeText(resources_->route()));
}

Napi::Value Napi_tandem_connection::openTcpTunnel(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    bool fits = (info.Length() == 1 && info[0].IsString()) ||
                (info.Length() == 2 && info[0].IsString() && info[1].IsNumber());
    if (!fits) return env.Null();
    std::string service = info[0].As<Napi::String>().Utf8Value();
    std::uint16_t localPort = 0;
    if (info.Length() == 2)
        localPort = localPortFromInt32(info[1].As<Napi::Number>().Int32Value());
    return schedule(new OpenTunnelWorker(this, std::move(service), localPort));
}

Napi::Value Napi_tandem_connection::closeTcpTunnel(const Napi::CallbackInfo& info) {
    if (info.Length() > 0) return info.Env().Null();
    return schedule(new CloseTunnelWorker(this));
}

Napi::Value Napi_tandem_connection::close(const Napi::CallbackInfo& info) {
    if (info.Length() > 0) return info.Env().Null();
    return schedule(new CloseWorker(this));
}

}  // namespace tandem::addon
