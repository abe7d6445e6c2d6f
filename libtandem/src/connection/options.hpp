#pragma once

#include "tandem_client.h"

namespace tandem::connection {

// Parses the options document: {"Local": bool, "Remote": bool}, each optional.
TandemClientError parseOptions(const char* json, bool& local, bool& remote);

}  // namespace tandem::connection
