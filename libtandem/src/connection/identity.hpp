// The client's identity for one connection: its key, the self-signed
// certificate it presents and the fingerprint the device sees.
#pragma once

#include <memory>
#include <string>

#include "core/keys.hpp"

namespace tandem::connection {

struct Identity {
    crypto::PKey key;
    crypto::Certificate certificate;
    std::string fingerprint;
};

// Null when the PEM is not a usable private key.
std::shared_ptr<const Identity> makeIdentity(const std::string& pem);

}  // namespace tandem::connection
