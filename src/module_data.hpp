// The one record the module keeps per JavaScript environment.
#pragma once

#include <napi.h>

namespace tandem::addon {

struct ModuleData {
    // The TandemConnection constructor, count 1. Never deleted by us: the
    // environment's teardown takes its references with it.
    napi_ref connectionConstructor = nullptr;
};

// The environment's record, made empty on first need; never null.
ModuleData* moduleData(Napi::Env env);
// Sets the record (again) as the environment's instance data.
void storeModuleData(Napi::Env env, ModuleData* data);

}  // namespace tandem::addon
