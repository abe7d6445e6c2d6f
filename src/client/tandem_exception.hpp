// The exception for a client-library error code, carrying the library's text.
#pragma once

#include <exception>
#include <string>

#include "tandem_client.h"

namespace tandem::client {

// The library's own text for a code; the library keeps the original.
std::string errorMessage(TandemClientError code);

class Tandem_exception : public std::exception {
public:
    explicit Tandem_exception(TandemClientError code);

    const char* what() const noexcept override { return message_.c_str(); }
    TandemClientError errorCode() const noexcept { return errorCode_; }

private:
    TandemClientError errorCode_;
    std::string message_;
};

// Throws Tandem_exception unless the code is OK.
inline void check(TandemClientError code) {
    if (code != TANDEM_CLIENT_EC_OK) throw Tandem_exception(code);
}

}  // namespace tandem::client
