// The device's private key on disk.
#pragma once

#include <string>

#include "core/keys.hpp"

namespace tandem::device {

// Loads the key from `path`, or creates it there with mode 0600 when the file
// does not exist. An empty path gives a fresh key kept in memory only.
// Throws std::runtime_error.
crypto::PKey loadOrCreateKey(const std::string& path);

}  // namespace tandem::device
