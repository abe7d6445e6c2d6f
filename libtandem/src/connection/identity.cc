/*
 * Builds an identity from a PEM key: the certificate is signed with that key and the fingerprint
 * is taken from the certificate, so the three belong together.
 */
#include "connection/identity.hpp"

#include "tls/tls_config.hpp"

namespace tandem::connection {

std::shared_ptr<const Identity> makeIdentity(const std::string& pem) {
    auto id = std::make_shared<Identity>();
    id->key = crypto::parsePrivateKey(pem);
    if (!id->key) return nullptr;
    id->certificate = crypto::selfSignedCertificate(id->key.get(), "tandem client");
    id->fingerprint = tls::certificateKeyFingerprint(id->certificate.get());
    if (!id->certificate || id->fingerprint.empty()) return nullptr;
    return id;
}

}  // namespace tandem::connection
