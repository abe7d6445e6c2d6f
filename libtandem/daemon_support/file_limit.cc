/*
 * Lifts the process's soft limit on open files to its hard limit, and sorts socket errors into
 * those caused by exhausted descriptors or kernel memory and the rest.
 */
#include "daemon_support/file_limit.hpp"

#include <asio/error.hpp>
#include <sys/resource.h>

#include <cerrno>

namespace tandem::daemon {

FileLimit raiseFileLimit() {
    FileLimit out;
    rlimit r{};
    // When the limit cannot be read, both fields stay 0.
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return out;
    out.before = out.now = r.rlim_cur;
    if (r.rlim_cur == r.rlim_max) return out;
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // Only the soft value differs in this request. If it is refused, now keeps the old limit and
    // describeFileLimit mentions no raise.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = raised.rlim_cur;
    return out;
}

std::string describeFileLimit(const FileLimit& limit) {
    std::string text = "open files: limit " + std::to_string(limit.now);
    if (limit.before != limit.now) text += " (raised from " + std::to_string(limit.before) + ")";
    return text;
}

bool outOfDescriptors(const std::error_code& ec) {
    // Asio reports errno values in a category of its own.
    if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
    // An error number means something only within its category, hence the test above first.
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

std::string describeSocketFailure(const std::error_code& ec) {
    if (!outOfDescriptors(ec)) return ec.message();
    if (ec.value() == EMFILE) return "out of file descriptors (the process's open-file limit)";
    if (ec.value() == ENFILE) return "out of file descriptors (the system's limit)";
    // Only ENOBUFS and ENOMEM are left here.
    return "out of kernel memory for sockets";
}

}  // namespace tandem::daemon
