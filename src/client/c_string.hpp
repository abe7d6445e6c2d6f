// Text for the C interface, which takes NUL-terminated strings.
#pragma once

#include <string>

#include "client/tandem_exception.hpp"

namespace tandem::client {

// A NUL inside would reach the library cut short and name another device,
// address or service than the caller gave: refused as an invalid argument.
inline const char* cString(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw Tandem_exception(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
    return text.c_str();
}

}  // namespace tandem::client
