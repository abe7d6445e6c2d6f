// What a failed socket or resolver operation means to the library's user: one
// mapping for connects, reads and writes, so that the cause survives as a code.
#pragma once

#include <system_error>

#include "tandem_client.h"

namespace tandem {

// OK for no error; CONNECTION_CLOSED for an orderly end of stream.
TandemClientError fromSocketError(const std::error_code& ec);

}  // namespace tandem
