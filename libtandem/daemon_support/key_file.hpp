// A daemon's private key on disk (the device's, the relay's).
#pragma once

#include <string>

#include "core/keys.hpp"

namespace tandem::crypto {

// Loads the key from `path`, or creates it there with mode 0600 when the file
// does not exist. The file must be a regular file that only its owner may
// read, holding an unencrypted EC P-256 key. An empty path gives a fresh key kept in memory only.
// Throws std::runtime_error.
PKey loadOrCreateKey(const std::string& path);
// The same checks, but a missing file gives null instead of a new key.
PKey loadKeyIfPresent(const std::string& path);

}  // namespace tandem::crypto
