#include "discovery/scan_functions.hpp"

#include "discovery/device_scanner.hpp"

namespace tandem::addon {

void startScan(const Napi::CallbackInfo&) { DeviceScanner::instance().start(); }

void stopScan(const Napi::CallbackInfo&) { DeviceScanner::instance().stop(); }

Napi::Value getScanResult(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::vector<ScanResult> devices = DeviceScanner::instance().snapshot();
    Napi::Object result = Napi::Object::New(env);
    for (const ScanResult& device : devices) {
        Napi::Object entry = Napi::Object::New(env);
        entry.Set("DeviceId", Napi::String::New(env, device.deviceId));
        entry.Set("ProductId", Napi::String::New(env, device.productId));
        entry.Set("DeviceName", Napi::String::New(env, device.deviceName));
        // Defined, not assigned: a device id such as "__proto__" must become
        // an own property like any other, not replace the prototype.
        result.DefineProperty(Napi::PropertyDescriptor::Value(
            Napi::String::New(env, device.deviceId), entry,
            static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                  napi_configurable)));
    }
    return result;
}

}  // namespace tandem::addon
