// startScan, stopScan and getScanResult: thin synchronous calls on the
// process's one scanner. None reads its arguments.
#pragma once

#include <napi.h>

namespace tandem::addon {

void startScan(const Napi::CallbackInfo& info);
void stopScan(const Napi::CallbackInfo& info);
Napi::Value getScanResult(const Napi::CallbackInfo& info);

}  // namespace tandem::addon
