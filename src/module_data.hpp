// The one record the module keeps per JavaScript environment.
#pragma once

#include <napi.h>

#include <memory>

#include "connection/waiting_jobs.hpp"

namespace tandem::addon {

struct ModuleData {
    // The TandemConnection constructor, count 1. Never deleted by us: the
    // environment's teardown takes its references with it.
    napi_ref connectionConstructor = nullptr;
    // Shared with the jobs, which may outlive the record.
    std::shared_ptr<WaitingJobs> waitingJobs = std::make_shared<WaitingJobs>();
};

// The environment's record, made empty on first need; never null.
ModuleData* moduleData(Napi::Env env);
// Sets the record (again) as the environment's instance data.
void storeModuleData(Napi::Env env, ModuleData* data);

}  // namespace tandem::addon
