#include "wire/codes.hpp"

namespace tandem::wire {

TandemClientError toClientError(std::uint16_t code) {
    switch (static_cast<Code>(code)) {
        case Code::Ok: return TANDEM_CLIENT_EC_OK;
        case Code::ProtocolError: return TANDEM_CLIENT_EC_PROTOCOL_ERROR;
        case Code::WrongDevice: return TANDEM_CLIENT_EC_WRONG_DEVICE;
        case Code::TokenRejected: return TANDEM_CLIENT_EC_TOKEN_REJECTED;
        case Code::DeviceBusy: return TANDEM_CLIENT_EC_DEVICE_BUSY;
        case Code::UnknownService: return TANDEM_CLIENT_EC_UNKNOWN_SERVICE;
        case Code::StreamRefused: return TANDEM_CLIENT_EC_STREAM_REFUSED;
        case Code::Closed: return TANDEM_CLIENT_EC_CONNECTION_CLOSED;
        case Code::FlowControl: return TANDEM_CLIENT_EC_PROTOCOL_ERROR;
        case Code::TimedOut: return TANDEM_CLIENT_EC_TIMED_OUT;
        case Code::ShuttingDown: return TANDEM_CLIENT_EC_CONNECTION_CLOSED;
        case Code::Internal: return TANDEM_CLIENT_EC_UNKNOWN;
        case Code::UnsupportedVersion: return TANDEM_CLIENT_EC_PROTOCOL_ERROR;
    }
    return TANDEM_CLIENT_EC_PROTOCOL_ERROR;
}

Code fromClientError(TandemClientError ec) {
    static const struct {
        const TandemClientError& ec;
        Code code;
    } table[] = {
        {TANDEM_CLIENT_EC_OK, Code::Ok},
        {TANDEM_CLIENT_EC_PROTOCOL_ERROR, Code::ProtocolError},
        {TANDEM_CLIENT_EC_WRONG_DEVICE, Code::WrongDevice},
        {TANDEM_CLIENT_EC_TOKEN_REJECTED, Code::TokenRejected},
        {TANDEM_CLIENT_EC_DEVICE_BUSY, Code::DeviceBusy},
        {TANDEM_CLIENT_EC_UNKNOWN_SERVICE, Code::UnknownService},
        {TANDEM_CLIENT_EC_STREAM_REFUSED, Code::StreamRefused},
        {TANDEM_CLIENT_EC_CONNECTION_CLOSED, Code::Closed},
        {TANDEM_CLIENT_EC_TIMED_OUT, Code::TimedOut},
    };
    for (const auto& e : table)
        if (e.ec == ec) return e.code;
    return Code::Internal;
}

const char* codeName(std::uint16_t code) {
    switch (static_cast<Code>(code)) {
        case Code::Ok: return "ok";
        case Code::ProtocolError: return "protocol error";
        case Code::WrongDevice: return "wrong device";
        case Code::TokenRejected: return "token rejected";
        case Code::DeviceBusy: return "device busy";
        case Code::UnknownService: return "unknown service";
        case Code::StreamRefused: return "stream refused";
        case Code::Closed: return "closed";
        case Code::FlowControl: return "flow control violated";
        case Code::TimedOut: return "timed out";
        case Code::ShuttingDown: return "shutting down";
        case Code::Internal: return "internal error";
        case Code::UnsupportedVersion: return "unsupported version";
    }
    return "unknown code";
}

}  // namespace tandem::wire
