// What the module does when its JavaScript environment exits.
#pragma once

#include <napi.h>

namespace tandem::addon {

// On the environment's 'exit' event, stops the contexts its jobs wait on
// (WaitingJobs), so that the exit, which joins the worker pool next, is not
// held by a device that never answers. Nothing happens at an exit without
// jobs in flight; nothing is added to the exports.
void stopJobsOnExit(Napi::Env env);

}  // namespace tandem::addon
