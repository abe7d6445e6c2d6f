// What tandem-device and tandem-relay share around main(): the exit codes and
// the lines that scripts and operators see.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_support/command_line.hpp"
#include "daemon_support/log.hpp"

namespace {

using tandem::daemon::Arguments;
using tandem::daemon::UsageError;

// Gives a list of strings the shape of main()'s argc and argv. The pointers refer into strings, so
// that vector must not change once the constructor has run.
struct Argv {
    explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
        // Taken from the member, not from the parameter, because the addresses must belong to
        // strings that live as long as this object.
        for (auto& s : strings) pointers.push_back(s.data());
    }
    // Counts the program name too. No null pointer follows the last entry, so a reader has to go
    // by this count.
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
    // value() consumes the word it returns, so the next call to next() moves on to --last.
    EXPECT_EQ("--looks-like-a-flag", args.value());  // a value is whatever follows
    ASSERT_TRUE(args.next());
    EXPECT_EQ("--last", args.flag());
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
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
        // parse returns the options, here a plain int. run receives them by reference and returns
        // the exit code.
        std::function<int(int, char**)> parse;
        std::function<int(int&)> run;
        int code;
        std::string err;
    };
    const auto parsed = [](int, char**) { return 5; };
    // A UsageError with text gives 2 and prints the message and the usage. An empty one means
    // help: 0 and the usage alone. Another exception from run gives 1 without the usage.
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
        // Sends std::cerr into err so that the exact output can be compared.
        auto* old = std::cerr.rdbuf(err.rdbuf());
        Argv a({"prog"});
        // In the last case parse returns 5, run adds 2, and 7 comes back as the exit code with
        // nothing printed.
        const int code = tandem::daemon::runDaemon("prog", a.argc(), a.argv(), c.parse, usageText, c.run);
        // Put back before the checks and before err goes out of scope, or std::cerr would keep a
        // pointer to a destroyed buffer.
        std::cerr.rdbuf(old);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.err, err.str());
    }
    // A client that goes away mid-write must not kill the daemon.
    struct sigaction now {};
    // A null new action only reads the current setting. With SIGPIPE ignored, writing to a closed
    // connection fails with an error instead of ending the process.
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &now));
    EXPECT_EQ(SIG_IGN, now.sa_handler);
}

TEST(DaemonCommandLine, TheSharedFlagsAndTheirMistakes) {
    using tandem::daemon::DaemonFlags;
    using tandem::daemon::LogFormat;
    using tandem::daemon::LogLevel;
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: taken
    };
    // Only the first row is valid. It sets each shared flag, so the expectations after the parsing
    // loop hold its values.
    const std::vector<Case> cases = {
        {{"--log-format", "json", "--log-level", "debug", "--drain-timeout", "0", "--check"}, ""},
        {{"--log-format", "xml"}, "--log-format needs text or json: xml"},
        {{"--log-level", "loud"}, "--log-level needs debug, info, warning or error: loud"},
        {{"--drain-timeout", "-1"}, "--drain-timeout needs a number of seconds: -1"},
        {{"--drain-timeout", "1.5"}, "--drain-timeout needs a number of seconds: 1.5"},
        {{"--drain-timeout"}, "--drain-timeout needs a value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv[1]);
        Argv a(argv);
        Arguments args(a.argc(), a.argv());
        DaemonFlags flags;
        try {
            while (args.next()) ASSERT_TRUE(tandem::daemon::takeDaemonFlag(args, flags));
            // Reached when nothing was thrown, so a row that should have failed shows up here by
            // its non-empty error.
            EXPECT_EQ("", c.error);
            EXPECT_EQ(LogFormat::Json, flags.log.format);
            EXPECT_EQ(LogLevel::Debug, flags.log.level);
            // Zero seconds is a valid timeout, while a negative or fractional number is refused.
            EXPECT_EQ(0, flags.drainTimeout.count());
            EXPECT_TRUE(flags.check);
        } catch (const UsageError& e) {
            EXPECT_EQ(c.error, e.what());
        }
    }
    Argv other({"prog", "--listen"});
    Arguments args(other.argc(), other.argv());
    DaemonFlags flags;
    ASSERT_TRUE(args.next());
    // An unknown flag gives false instead of a UsageError, so the caller can try its own flags
    // next.
    EXPECT_FALSE(tandem::daemon::takeDaemonFlag(args, flags)) << "another daemon's flag is left to it";
}

TEST(DaemonLog, TextAndJsonLinesCarryTimeLevelAndTheMessageWhole) {
    using tandem::daemon::LogLevel;
    // Sets the program name, format and threshold that formatLogLine and logEnabled use from here
    // on.
    tandem::daemon::configureLog("prog", {tandem::daemon::LogFormat::Text, LogLevel::Info});
    const std::string text = tandem::daemon::formatLogLine(LogLevel::Warning, "a line");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning prog: a line)")))
        << text;
    // The threshold is Info, so Debug is off and the more severe Error is on.
    EXPECT_FALSE(tandem::daemon::logEnabled(LogLevel::Debug));
    EXPECT_TRUE(tandem::daemon::logEnabled(LogLevel::Error));

    tandem::daemon::configureLog("prog", {tandem::daemon::LogFormat::Json, LogLevel::Debug});
    // A peer's bytes in a message: a quote, a newline, and bytes that are not UTF-8.
    const std::string message = std::string("id \"x\"\nnext \xff\xfe end");
    const std::string line = tandem::daemon::formatLogLine(LogLevel::Error, message);
    EXPECT_EQ(std::string::npos, line.find('\n')) << "one line";
    // parse throws on malformed JSON and on invalid UTF-8, so the two bad bytes must have been
    // dealt with when the line was written.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ("error", parsed["level"]);
    EXPECT_EQ("prog", parsed["program"]);
    // Position 0 means the message starts with this text. What stands in for the bad bytes is left
    // open.
    EXPECT_EQ(0u, parsed["message"].get<std::string>().find("id \"x\"\nnext "));
    // A date of 10 characters, a T, a time of 12 with its milliseconds and a Z make 24.
    EXPECT_EQ(24u, parsed["time"].get<std::string>().size());
    // Back to the defaults, because the settings would otherwise carry over to later tests in this
    // process.
    tandem::daemon::configureLog("prog", {});
}

}  // namespace
