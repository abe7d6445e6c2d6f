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
    if (auto key = loadKeyIfPresent(path)) return key;
    auto key = generateKey();
    if (!key) throw std::runtime_error("cannot create a key");
    std::string pem = privateKeyPem(key.get());
    // O_EXCL: never write through a file or link that appeared meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    size_t off = 0;
    while (off < pem.size()) {
        ssize_t n = ::write(fd, pem.data() + off, pem.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + path);
        }
        off += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return key;
}

}  // namespace tandem::crypto
