/*
 * Loads a private key from a PEM file or makes and stores a new one, wiping the PEM text from
 * memory once it has been used.
 */
#include "daemon_support/key_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "daemon_support/safe_file.hpp"

namespace tandem::crypto {

PKey loadKeyIfPresent(const std::string& path) {
    // A PEM key is a few hundred bytes; the cap only stops a wrong path early.
    auto text = daemon::readFileIfPresent(path, 64 * 1024, daemon::Privacy::OwnerOnly);
    if (!text) return nullptr;
    std::string why;
    auto key = parsePrivateKey(*text, &why);
    // Wiped before the check on key, so a text that fails to parse is cleared too.
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) throw std::runtime_error(path + ": " + why);
    return key;
}

PKey loadOrCreateKey(const std::string& path) {
    if (path.empty()) {
        auto key = generateKey();
        if (!key) throw std::runtime_error("cannot create a key");
        return key;
    }
    // Null means only that the file is absent. An unreadable or malformed one throws, so an
    // existing file never leads to a new key.
    if (auto key = loadKeyIfPresent(path)) return key;
    auto key = generateKey();
    if (!key) throw std::runtime_error("cannot create a key");
    std::string pem = privateKeyPem(key.get());
    // Caught only to wipe the PEM text when the write fails; the caller still gets the original
    // exception.
    try {
        daemon::writeNewPrivateFile(path, pem);
    } catch (...) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    return key;
}

}  // namespace tandem::crypto
