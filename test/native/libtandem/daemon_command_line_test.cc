// What tandem-device and tandem-relay share around main(): the exit codes and
// the lines that scripts and operators see.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_support/command_line.hpp"

namespace {

using tandem::daemon::Arguments;
using tandem::daemon::UsageError;

struct Argv {
    explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
        for (auto& s : strings) pointers.push_back(s.data());
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

TEST(DaemonCommandLine, FlagsAndTheirValuesInTurn) {
    Argv a({"prog", "--name", "--looks-like-a-flag", "--last"});
    Arguments args(a.argc(), a.argv());
    ASSERT_TRUE(args.next());
    EXPECT_EQ("--name", args.flag());
    EXPECT_EQ("--looks-like-a-flag", args.value());  // a value is whatever follows
    ASSERT_TRUE(args.next());
    EXPECT_EQ("--last", args.flag());
    try {
        args.value();
        ADD_FAILURE() << "a flag at the end has no value";
    } catch (const UsageError& e) {
        EXPECT_STREQ("--last needs a value", e.what());
    }
    EXPECT_FALSE(args.next());
}

std::string usageText() { return "usage: prog\n"; }

TEST(DaemonCommandLine, ExitCodesAndWhatTheyPrint) {
    struct Case {
        const char* name;
        std::function<int(int, char**)> parse;
        std::function<int(int&)> run;
        int code;
        std::string err;
    };
    const auto parsed = [](int, char**) { return 5; };
    const std::vector<Case> cases = {
        {"a usage mistake", [](int, char**) -> int { throw UsageError("--x needs a value"); },
         [](int&) { return 0; }, 2, "prog: --x needs a value\nusage: prog\n"},
        {"help", [](int, char**) -> int { throw UsageError(""); }, [](int&) { return 0; }, 0, "usage: prog\n"},
        {"a failure while running", parsed, [](int&) -> int { throw std::runtime_error("cannot listen"); }, 1,
         "prog: cannot listen\n"},
        {"run's own code, with the parsed options", parsed, [](int& options) { return options + 2; }, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        auto* old = std::cerr.rdbuf(err.rdbuf());
        Argv a({"prog"});
        const int code = tandem::daemon::runDaemon("prog", a.argc(), a.argv(), c.parse, usageText, c.run);
        std::cerr.rdbuf(old);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.err, err.str());
    }
    // A client that goes away mid-write must not kill the daemon.
    struct sigaction now {};
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &now));
    EXPECT_EQ(SIG_IGN, now.sa_handler);
}

}  // namespace
