// Keys, certificates and fingerprints. A fingerprint is the lowercase hex
// SHA-256 of the public key's DER SubjectPublicKeyInfo.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tandem::crypto {

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// A new EC P-256 key; null on failure.
PKey generateKey();
// PKCS#8 PEM; empty on failure.
std::string privateKeyPem(EVP_PKEY* key);
// Null when the text is not an unencrypted EC P-256 private key; `why` then
// says which (never prompts for a passphrase).
PKey parsePrivateKey(const std::string& pem, std::string* why = nullptr);
// Whether the key is an EC key on P-256, the one type the protocol names.
bool isP256(EVP_PKEY* key);
// Empty on failure.
std::string fingerprint(EVP_PKEY* key);
std::string certificateFingerprint(X509* certificate);
// The fingerprint of DER bytes already at hand (a SubjectPublicKeyInfo).
std::string derFingerprint(const unsigned char* der, std::size_t size);
// Two lowercase hex digits a byte.
std::string lowerHex(const unsigned char* data, std::size_t size);
// A self-signed certificate for `key`, valid for ten years; null on failure.
Certificate selfSignedCertificate(EVP_PKEY* key, const std::string& commonName);

}  // namespace tandem::crypto
