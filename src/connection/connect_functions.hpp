// The five connect functions. Argument errors are TypeErrors thrown at once;
// otherwise each returns the promise of a background connect job.
#pragma once

#include <napi.h>

namespace tandem::addon {

Napi::Value connectToDirectCandidate(const Napi::CallbackInfo& info);
Napi::Value connectToLocal(const Napi::CallbackInfo& info);
Napi::Value connectToFoundDevice(const Napi::CallbackInfo& info);
Napi::Value connectToRemote(const Napi::CallbackInfo& info);
Napi::Value connectAutoroute(const Napi::CallbackInfo& info);

}  // namespace tandem::addon
