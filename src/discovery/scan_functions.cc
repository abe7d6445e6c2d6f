#include "discovery/scan_functions.hpp"

#include "discovery/device_scanner.hpp"

namespace tandem::addon {

void startScan(const Napi::CallbackInfo&) { DeviceScanner::instance().start(); }

void stopScan(const Napi::CallbackInfo&) { DeviceScanner::instance().stop(); }

Napi::Value getScanResult(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::vector<ScanResult> devices = DeviceScanner::instance().snapshot();
    // Every property is defined, not assigned: a device id such as "__proto__"
    // becomes an own property like any other, and no setter on
    // Object.prototype sees an entry's fields. Defining a whole object's
    // properties in one call is also several times faster than setting them.
    constexpr auto kPlain =
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    const Napi::String deviceIdKey = Napi::String::New(env, "DeviceId");
    const Napi::String productIdKey = Napi::String::New(env, "ProductId");
    const Napi::String deviceNameKey = Napi::String::New(env, "DeviceName");
    std::vector<Napi::PropertyDescriptor> entries;
    entries.reserve(devices.size());
    for (const ScanResult& device : devices) {
        Napi::Object entry = Napi::Object::New(env);
        entry.DefineProperties({
            Napi::PropertyDescriptor::Value(deviceIdKey, Napi::String::New(env, device.deviceId), kPlain),
            Napi::PropertyDescriptor::Value(productIdKey, Napi::String::New(env, device.productId), kPlain),
            Napi::PropertyDescriptor::Value(deviceNameKey, Napi::String::New(env, device.deviceName), kPlain),
        });
        entries.push_back(Napi::PropertyDescriptor::Value(Napi::String::New(env, device.deviceId), entry, kPlain));
    }
    // In snapshot order: of two records with one device id, the later one stays.
    Napi::Object result = Napi::Object::New(env);
    result.DefineProperties(entries);
    return result;
}

}  // namespace tandem::addon
