#include "module_data.hpp"

namespace tandem::addon {

namespace {

void freeModuleData(napi_env, void* data, void*) { delete static_cast<ModuleData*>(data); }

ModuleData* readInstanceData(Napi::Env env) {
    void* data = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_get_instance_data(env, &data), nullptr);
    return static_cast<ModuleData*>(data);
}

}  // namespace

void storeModuleData(Napi::Env env, ModuleData* data) {
    NAPI_THROW_IF_FAILED_VOID(env, napi_set_instance_data(env, data, freeModuleData, nullptr));
}

ModuleData* moduleData(Napi::Env env) {
    if (ModuleData* data = readInstanceData(env)) return data;
    auto* fresh = new ModuleData();
    napi_status status = napi_set_instance_data(env, fresh, freeModuleData, nullptr);
    if (status != napi_ok) {
        delete fresh;
        NAPI_THROW(Napi::Error::New(env), nullptr);
    }
    return readInstanceData(env);
}

}  // namespace tandem::addon
