/*
 * Reads whole small files and creates new private ones, reporting failures as exceptions that name
 * the path. A read opens the file first and then checks type, mode and size on the open
 * descriptor, so the checks apply to the very file whose bytes are returned. A write only ever
 * creates a file and removes it again if the text cannot be written in full.
 */
#include "daemon_support/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tandem::daemon {

namespace {

// Closes the descriptor on every way out, including the exceptions thrown by fail().
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw std::runtime_error(path + ": " + why); }

std::string octal(mode_t mode) {
    // Four octal digits and the terminator fit. The mask keeps the permission bits and the set-id
    // and sticky bits, dropping the file type.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::optional<std::string> readFileIfPresent(const std::string& path, std::size_t maxSize, Privacy privacy) {
    // O_NONBLOCK: opening a FIFO with no writer, or a device, returns at once.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) {
        // Only a missing file counts as absent. Any other failure, such as a denied permission,
        // throws, so it is not mistaken for a file never written.
        if (errno == ENOENT) return std::nullopt;
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) fail(path, std::string("cannot stat: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
    // Any bit for group or others is refused: 0640 & 077 is 040, while 0600 gives 0.
    if (privacy == Privacy::OwnerOnly && (st.st_mode & 077) != 0)
        fail(path, "holds secrets but other users may read or change it (mode " + octal(st.st_mode) +
                       "); make it private with chmod 600 " + path);
    // Refuses a large file before reading any of it. A file of exactly `maxSize` bytes passes.
    if (static_cast<std::size_t>(st.st_size) > maxSize)
        fail(path, "too large (" + std::to_string(st.st_size) + " bytes; at most " + std::to_string(maxSize) + ")");
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        // A signal interrupted the call before any data came; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // It may have grown since the fstat.
        if (text.size() > maxSize) fail(path, "too large (more than " + std::to_string(maxSize) + " bytes)");
    }
    return text;
}

// An empty file is present and gives an empty string; only a missing one throws here.
std::string readFileSafely(const std::string& path, std::size_t maxSize, Privacy privacy) {
    auto text = readFileIfPresent(path, maxSize, privacy);
    if (!text) fail(path, "no such file");
    return *text;
}

// The path must not exist yet: an existing file makes the open fail and stays untouched.
void writeNewPrivateFile(const std::string& path, const std::string& text) {
    // O_EXCL: never write through a file or link that appeared meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    std::size_t off = 0;
    // A write may take only part of the text, so it continues from `off`. Empty text skips the
    // loop and leaves an empty file.
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // The partial file is removed so that no reader finds half a text and a retry is not
        // stopped by O_EXCL.
        if (n <= 0) {
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + path);
        }
        off += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace tandem::daemon
