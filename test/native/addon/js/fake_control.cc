// The recording fake, driven from JavaScript: loaded next to the addon built
// against the fake, both sharing the fake's one state.
#include <napi.h>

#include <optional>
#include <string>

#include "fake_tandem.hpp"

namespace {

// As<> casts without converting, so the script must pass a real string here; a number is not
// turned into text.
std::string str(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::String>().Utf8Value(); }
int32_t num(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::Number>().Int32Value(); }

Napi::Array strings(Napi::Env env, const std::vector<std::string>& items) {
    Napi::Array out = Napi::Array::New(env, items.size());
    for (size_t i = 0; i < items.size(); ++i) out.Set(i, Napi::String::New(env, items[i]));
    return out;
}

// Flattens a call into one array with the name in front: a call "f" with the arguments "a" and "b"
// becomes ["f", "a", "b"]. Works on a copy of the log, so the fake's lock is not held while
// JavaScript values are made.
Napi::Value calls(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::vector<fake::Call> all = fake::calls();
    Napi::Array out = Napi::Array::New(env, all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        std::vector<std::string> row{all[i].name};
        row.insert(row.end(), all[i].args.begin(), all[i].args.end());
        out.Set(i, strings(env, row));
    }
    return out;
}

void scriptFuture(const Napi::CallbackInfo& info) {
    std::optional<TandemClientError> outcome;
    // Anything but a number, such as null or an argument left out, keeps the outcome empty, and
    // the future then stays pending until resolve() is called.
    if (info[1].IsNumber()) outcome = num(info, 1);
    fake::scriptFuture(str(info, 0), outcome);
}

// The fields action, deviceId and productId have to be present with the right types. A missing txt
// leaves the default "{}". Returns the result's handle name, which the script can pass to
// isFreed().
Napi::Value pushMdnsResult(const Napi::CallbackInfo& info) {
    Napi::Object delivery = info[0].As<Napi::Object>();
    fake::MdnsDelivery s;
    s.action = delivery.Get("action").As<Napi::Number>().Int32Value();
    s.deviceId = delivery.Get("deviceId").As<Napi::String>().Utf8Value();
    s.productId = delivery.Get("productId").As<Napi::String>().Utf8Value();
    if (delivery.Has("txt")) s.txtItems = delivery.Get("txt").As<Napi::String>().Utf8Value();
    return Napi::String::New(info.Env(), fake::pushMdnsResult(s));
}

// A template because the callbacks differ in type: some return nothing and others a value, and
// Function::New picks the matching form from the callable. The name serves as both the property
// and the function's own name.
template <typename F>
void add(Napi::Env env, Napi::Object exports, const char* name, F fn) {
    exports.Set(name, Napi::Function::New(env, fn, name));
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    add(env, exports, "reset", [](const Napi::CallbackInfo&) { fake::reset(); });
    add(env, exports, "calls", calls);
    add(env, exports, "scriptFuture", scriptFuture);
    add(env, exports, "scriptResult",
        [](const Napi::CallbackInfo& info) { fake::scriptResult(str(info, 0), num(info, 1)); });
    add(env, exports, "setDefaultResult",
        [](const Napi::CallbackInfo& info) { fake::setDefaultResult(str(info, 0), num(info, 1)); });
    add(env, exports, "setConnectionType",
        [](const Napi::CallbackInfo& info) { fake::setConnectionType(num(info, 0)); });
    add(env, exports, "setLocalPort", [](const Napi::CallbackInfo& info) {
        // The cast keeps the low 16 bits, so 65537 would arrive as 1.
        fake::setLocalPort(static_cast<std::uint16_t>(num(info, 0)));
    });
    add(env, exports, "setFingerprints",
        [](const Napi::CallbackInfo& info) { fake::setFingerprints(str(info, 0), str(info, 1)); });
    add(env, exports, "lastFutureOf", [](const Napi::CallbackInfo& info) {
        return Napi::String::New(info.Env(), fake::lastFutureOf(str(info, 0)));
    });
    add(env, exports, "resolve",
        [](const Napi::CallbackInfo& info) { fake::resolve(str(info, 0), num(info, 1)); });
    add(env, exports, "isFreed", [](const Napi::CallbackInfo& info) {
        return Napi::Boolean::New(info.Env(), fake::isFreed(str(info, 0)));
    });
    add(env, exports, "pushConnectionEvent",
        [](const Napi::CallbackInfo& info) { fake::pushConnectionEvent(num(info, 0)); });
    add(env, exports, "pushMdnsResult", pushMdnsResult);
    add(env, exports, "waitForMdnsWaiter", [](const Napi::CallbackInfo& info) {
        // Blocks the JavaScript thread for up to the default five seconds. No other script runs
        // meanwhile, so the call that starts the wait for a result must have been made before this
        // one.
        return Napi::Boolean::New(info.Env(), fake::waitForMdnsWaiter());
    });
    // Also blocks the JavaScript thread, until the queue is empty and the running callback has
    // returned. A callback that itself waited for this thread to do something could not finish.
    add(env, exports, "drainCallbacks", [](const Napi::CallbackInfo&) { fake::drainCallbacks(); });
    add(env, exports, "errors",
        [](const Napi::CallbackInfo& info) { return strings(info.Env(), fake::errors()); });
    add(env, exports, "unfreed",
        [](const Napi::CallbackInfo& info) { return strings(info.Env(), fake::unfreed()); });
    return exports;
}

}  // namespace

NODE_API_MODULE(fake_control, init)
