#include "daemon_support/command_line.hpp"

#include <csignal>
#include <iostream>

namespace tandem::daemon {

bool Arguments::next() {
    if (++i_ >= argc_) return false;
    flag_ = argv_[i_];
    return true;
}

std::string Arguments::value() {
    if (i_ + 1 >= argc_) throw UsageError(flag_ + " needs a value");
    return argv_[++i_];
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

int reportUsage(const char* program, const UsageError& e, const std::string& usage) {
    if (*e.what()) std::cerr << program << ": " << e.what() << "\n";
    std::cerr << usage;
    return *e.what() ? 2 : 0;
}

int reportFailure(const char* program, const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return 1;
}

}  // namespace tandem::daemon
