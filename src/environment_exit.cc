#include "environment_exit.hpp"

#include "module_data.hpp"

namespace tandem::addon {

namespace {

Napi::Value onExit(const Napi::CallbackInfo& info) {
    moduleData(info.Env())->waitingJobs->stopAll();
    return info.Env().Undefined();
}

}  // namespace

void stopJobsOnExit(Napi::Env env) {
    // process.exit and an uncaught exception emit 'exit' before they join
    // the pool; an env cleanup hook runs only after the loop ran out.
    Napi::Value process = env.Global().Get("process");
    if (!process.IsObject()) return;  // a host without one has no process.exit either
    Napi::Value on = process.As<Napi::Object>().Get("on");
    if (!on.IsFunction()) return;
    on.As<Napi::Function>().Call(process, {Napi::String::New(env, "exit"), Napi::Function::New(env, onExit)});
}

}  // namespace tandem::addon
