/*
 * Makes, reads and identifies P-256 keys through OpenSSL, and wraps a key in a self-signed
 * certificate. Both fingerprint paths end in derFingerprint, so a key and a certificate carrying
 * it give the same string. Owned OpenSSL objects sit in unique_ptrs, so early returns free them.
 */
#include "core/keys.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <vector>

namespace tandem::crypto {

PKey generateKey() { return PKey(EVP_EC_gen("P-256")); }

std::string privateKeyPem(EVP_PKEY* key) {
    if (!key) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher writes the key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so it is copied before bio goes.
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

namespace {
// Never a prompt on the terminal: a key that wants a passphrase fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }
}  // namespace

bool isP256(EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t len = 0;
    // OpenSSL reports P-256 under the name prime256v1.
    return EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 && std::string(group, len) == "prime256v1";
}

PKey parsePrivateKey(const std::string& pem, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return PKey();
    };
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return fail("not a private key");
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    // A failed read leaves entries in the thread's error queue, where a later TLS call's error
    // check could pick them up.
    ERR_clear_error();
    if (!key) {
        // Only picks the wording: both encrypted PEM forms, PKCS#8 and the older Proc-Type header,
        // contain this word.
        const bool encrypted = pem.find("ENCRYPTED") != std::string::npos;
        return fail(encrypted ? "protected by a passphrase; give a key without one" : "not a private key");
    }
    // The protocol names P-256; anything else would only fail the handshake later.
    if (!isP256(key.get())) return fail("not an EC P-256 key");
    return key;
}

std::string fingerprint(EVP_PKEY* key) {
    if (!key) return {};
    // The first call only measures; the second writes and moves p past the end, hence der.data()
    // below.
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0) return {};
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    if (i2d_PUBKEY(key, &p) != len) return {};
    return derFingerprint(der.data(), der.size());
}

std::string derFingerprint(const unsigned char* der, std::size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, size, digest);
    return lowerHex(digest, sizeof digest);
}

std::string lowerHex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // The byte 0xA7 splits into 10 and 7 and gives "a7".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string certificateFingerprint(X509* certificate) {
    if (!certificate) return {};
    return fingerprint(X509_get0_pubkey(certificate));
}

Certificate selfSignedCertificate(EVP_PKEY* key, const std::string& commonName) {
    Certificate cert(X509_new());
    if (!cert || !key) return nullptr;
    // Version numbers start at 0, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    // A random serial keeps certificates of one key distinct.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
    // At most 127 bits keeps the serial positive within 16 bytes.
    if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return nullptr;
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour back lets a peer whose clock is up to an hour slow accept it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // X.509 caps a common name at 64 characters.
    const std::string cn = commonName.empty() ? std::string("tandem") : commonName.substr(0, 64);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

}  // namespace tandem::crypto
