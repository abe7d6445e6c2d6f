#include "connection/check_arguments.hpp"

namespace tandem::addon {

ArgumentCheck checkArguments(const Napi::CallbackInfo& info,
                             std::initializer_list<napi_valuetype> expected) {
    const size_t n = expected.size();
    ArgumentCheck check;
    if (info.Length() < n) return check;
    size_t i = 0;
    for (napi_valuetype type : expected) {
        if (info[i].Type() != type) return check;
        ++i;
    }
    if (info.Length() == n + 1) {
        Napi::Value last = info[n];
        if (last.IsNull()) {
            check.valid = true;
        } else if (last.IsNumber()) {
            std::int32_t ms = last.As<Napi::Number>().Int32Value();
            if (ms < 0) return check;
            check.valid = true;
            if (ms > 0) check.timeout = ms;
        }
        return check;
    }
    check.valid = true;
    return check;
}

}  // namespace tandem::addon
