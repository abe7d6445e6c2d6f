#include "connection/connect_functions.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include "connection/check_arguments.hpp"
#include "connection/connect_worker.hpp"

namespace tandem::addon {

namespace {

Napi::Value typeError(Napi::Env env, const std::string& message) {
    Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
    return env.Null();
}

std::string stringArgument(const Napi::CallbackInfo& info, size_t i) {
    return info[i].As<Napi::String>().Utf8Value();
}

// Builds the record (a validation failure is a TypeError with its text),
// then queues the job and returns its promise.
Napi::Value startConnect(Napi::Env env, const ArgumentCheck& check,
                         const std::function<ConnectionParameters()>& build) {
    std::optional<ConnectionParameters> parameters;
    try {
        parameters.emplace(build());
    } catch (const std::exception& e) {
        return typeError(env, e.what());
    }
    auto* worker = new ConnectWorker(env, std::move(*parameters), check.timeout);
    Napi::Promise promise = worker->promise();
    try {
        worker->Queue();
    } catch (...) {
        delete worker;
        throw;
    }
    return promise;
}

}  // namespace

Napi::Value connectToDirectCandidate(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ArgumentCheck check = checkArguments(info, {napi_string});
    if (!check.valid)
        return typeError(env,
                         "Expected one argument as string for IP address (and optionally second "
                         "argument as Number for timeout)");
    std::string ipAddress = stringArgument(info, 0);
    if (ipAddress.empty()) return typeError(env, "IP address cannot be empty");
    return startConnect(env, check, [&] { return ConnectionParameters::directCandidate(ipAddress); });
}

Napi::Value connectToLocal(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ArgumentCheck check = checkArguments(info, {napi_string, napi_string});
    if (!check.valid)
        return typeError(env,
                         "Expected two arguments as string in order ProductId and DeviceId (and "
                         "optionally third argument as Number for timeout)");
    std::string productId = stringArgument(info, 0);
    std::string deviceId = stringArgument(info, 1);
    if (productId.empty() || deviceId.empty())
        return typeError(env, "ProductId and DeviceId cannot be empty");
    return startConnect(env, check,
                        [&] { return ConnectionParameters::local(productId, deviceId); });
}

Napi::Value connectToFoundDevice(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ArgumentCheck check = checkArguments(info, {napi_object});
    if (!check.valid)
        return typeError(env,
                         "Expected one argument as object with ProductId and DeviceId (and "
                         "optionally second argument as Number for timeout)");
    Napi::Object device = info[0].As<Napi::Object>();
    // Own or inherited properties count.
    bool hasProductId = device.Has("ProductId");
    bool hasDeviceId = device.Has("DeviceId");
    if (!hasProductId || !hasDeviceId)
        return typeError(env, "Expected an object with ProductId and DeviceId");
    bool productIdIsString = device.Get("ProductId").IsString();
    bool deviceIdIsString = device.Get("DeviceId").IsString();
    if (!productIdIsString || !deviceIdIsString)
        return typeError(env, "Expected ProductId and DeviceId to be strings");
    std::string productId = device.Get("ProductId").As<Napi::String>().Utf8Value();
    std::string deviceId = device.Get("DeviceId").As<Napi::String>().Utf8Value();
    return startConnect(env, check,
                        [&] { return ConnectionParameters::local(productId, deviceId); });
}

Napi::Value connectToRemote(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ArgumentCheck check =
        checkArguments(info, {napi_string, napi_string, napi_string, napi_string});
    if (!check.valid)
        return typeError(env,
                         "Expected four argumenta as strings in order ProductId, DeviceId, "
                         "ServerConnectToken, ServerKey (and optionally additional argument as "
                         "Number for timeout)");
    std::string productId = stringArgument(info, 0);
    std::string deviceId = stringArgument(info, 1);
    std::string token = stringArgument(info, 2);
    std::string serverKey = stringArgument(info, 3);
    return startConnect(env, check, [&] {
        return ConnectionParameters::remote(productId, deviceId, token, serverKey);
    });
}

Napi::Value connectAutoroute(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    ArgumentCheck check = checkArguments(
        info, {napi_string, napi_string, napi_string, napi_string, napi_boolean});
    if (!check.valid)
        return typeError(env,
                         "Expected four argumenta as string,string,string,string,bool in order "
                         "ProductId, DeviceId, ServerConnectToken, ServerKey, remoteEnabled (and "
                         "optionally additional argument as Number for timeout)");
    std::string productId = stringArgument(info, 0);
    std::string deviceId = stringArgument(info, 1);
    std::string token = stringArgument(info, 2);
    std::string serverKey = stringArgument(info, 3);
    bool remoteEnabled = info[4].As<Napi::Boolean>().Value();
    return startConnect(env, check, [&] {
        return ConnectionParameters::autoroute(productId, deviceId, token, serverKey,
                                               remoteEnabled);
    });
}

}  // namespace tandem::addon
