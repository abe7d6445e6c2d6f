#include "client/tandem_exception.hpp"

namespace tandem::client {

std::string errorMessage(TandemClientError code) {
    const char* text = tandem_client_error_get_message(code);
    return text ? std::string(text) : std::string();
}

Tandem_exception::Tandem_exception(TandemClientError code)
    : errorCode_(code), message_(errorMessage(code)) {}

}  // namespace tandem::client
