// The module's entry: its record for the host and the exports of each
// JavaScript environment.
#include <napi.h>

#include "connection/connect_functions.hpp"
#include "connection/napi_tandem_connection.hpp"
#include "discovery/scan_functions.hpp"
#include "environment_exit.hpp"

namespace tandem::addon {

namespace {

template <typename Callable>
void exportFunction(Napi::Env env, Napi::Object exports, const char* name, Callable entry) {
    Napi::Function function = Napi::Function::New(env, entry);  // nameless: name is ""
    Napi::String key = Napi::String::New(env, name);
    exports.Set(key, function);
}

}  // namespace

Napi::Object initModule(Napi::Env env, Napi::Object exports) {
    exportFunction(env, exports, "startScan", startScan);
    exportFunction(env, exports, "stopScan", stopScan);
    exportFunction(env, exports, "getScanResult", getScanResult);
    Napi_tandem_connection::defineClass(env, exports);
    exportFunction(env, exports, "connectToDirectCandidate", connectToDirectCandidate);
    exportFunction(env, exports, "connectToLocal", connectToLocal);
    exportFunction(env, exports, "connectToFoundDevice", connectToFoundDevice);
    exportFunction(env, exports, "connectToRemote", connectToRemote);
    exportFunction(env, exports, "connectAutoroute", connectAutoroute);
    stopJobsOnExit(env);
    return exports;
}

namespace {

napi_value registerModule(napi_env env, napi_value exports) {
    return Napi::RegisterModule(env, exports, initModule);
}

napi_module moduleRecord = {
    1,  // legacy registration
    0,
    __FILE__,
    registerModule,
    "tandem5_vorel",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

// Registered when the host loads the library; a worker thread that loads the
// module again gets the same record back from the host.
struct Registration {
    Registration() { napi_module_register(&moduleRecord); }
} registration;

}  // namespace

}  // namespace tandem::addon

// A second load of the already loaded library (the main thread after a worker
// that loaded it first) runs no static initializer; the host then looks the
// entry up by name.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    return tandem::addon::registerModule(env, exports);
}

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return NAPI_VERSION; }
