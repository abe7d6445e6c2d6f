// Strings handed to callers of the C interface.
#pragma once

#include <string>

namespace tandem {
// A malloc'd NUL-terminated copy, freed with tandem_client_string_free; null when out of memory.
char* copyOut(const std::string& s);
}  // namespace tandem
