// The native object behind the JavaScript class TandemConnection.
//
// Its jobs (close, openTcpTunnel, closeTcpTunnel) run one at a time, in the
// order of the calls: a job that finds another one running waits in the
// object's queue and is started when that one completes. Each job holds a
// reference to the JavaScript object from its creation to its end, so the
// object is never collected (and its resources never released) under a job.
// The accessors do not wait for a job: they read the resources' current
// state, which ConnectionResources makes safe to read meanwhile.
#pragma once

#include <napi.h>

#include <deque>
#include <memory>

#include "connection/connection_resources.hpp"

namespace tandem::addon {

class ConnectionJob;

class Napi_tandem_connection : public Napi::ObjectWrap<Napi_tandem_connection> {
public:
    // Defines the class, keeps its constructor in the module data and puts
    // it on the exports as "TandemConnection".
    static void defineClass(Napi::Env env, Napi::Object exports);
    // new TandemConnection() through the environment's constructor.
    static Napi::Object newInstance(Napi::Env env);

    explicit Napi_tandem_connection(const Napi::CallbackInfo& info);
    // Closes and releases the resources, on the JavaScript thread.
    ~Napi_tandem_connection() override;

    // Once, by the connect job that made the object.
    void adopt(std::unique_ptr<ConnectionResources> resources);
    // Null for an object made with new.
    ConnectionResources* resources() const { return resources_.get(); }

    // Runs the job now or after the jobs before it; returns its promise.
    // Takes the job; throws Napi::Error when it cannot be queued.
    Napi::Value schedule(ConnectionJob* job);
    // Called by a job that has completed.
    void jobDone();

private:
    Napi::Value deviceFingerprint(const Napi::CallbackInfo& info);
    Napi::Value clientFingerprint(const Napi::CallbackInfo& info);
    Napi::Value tcpPort(const Napi::CallbackInfo& info);
    Napi::Value route(const Napi::CallbackInfo& info);
    Napi::Value openTcpTunnel(const Napi::CallbackInfo& info);
    Napi::Value closeTcpTunnel(const Napi::CallbackInfo& info);
    Napi::Value close(const Napi::CallbackInfo& info);

    std::unique_ptr<ConnectionResources> resources_;
    std::deque<ConnectionJob*> waiting_;
    bool jobRunning_ = false;
};

}  // namespace tandem::addon
