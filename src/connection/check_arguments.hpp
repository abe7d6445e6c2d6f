// The argument check of the connect functions: the required arguments by
// type, then an optional time limit.
#pragma once

#include <napi.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace tandem::addon {

struct ArgumentCheck {
    bool valid = false;
    std::optional<std::int64_t> timeout;  // never 0 or negative when present
};

// With n expected types: fewer than n arguments or a type mismatch fail. An
// (n+1)th argument must be null (no limit) or a Number, taken as int32
// (negative fails, 0 means no limit); undefined fails. With more than n+1
// arguments the extras, that Number included, are not looked at.
ArgumentCheck checkArguments(const Napi::CallbackInfo& info,
                             std::initializer_list<napi_valuetype> expected);

}  // namespace tandem::addon
