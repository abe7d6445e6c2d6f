/*
 * Formats log messages as text, journal or JSON lines and writes them to stderr. configureLog
 * fills one process-wide state, which log() consults first for the level and then, through
 * formatLogLine, for the shape of the line. The names in levelName serve both the output and
 * parseLogLevel, so a level is read back exactly as it is printed.
 */
#include "daemon_support/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tandem::daemon {
namespace {

struct State {
    std::string program = "tandem";
    LogSettings settings;
    bool journal = false;
};

// Built on first use with the defaults above, so a message logged before configureLog still comes
// out, under the default program name.
State& state() {
    static State s;
    return s;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Warning: return "warning";
        case LogLevel::Error: return "error";
    }
    return "info";
}

// syslog(3) priorities, as the journal reads them from a "<N>" prefix.
int priority(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return 7;
        case LogLevel::Info: return 6;
        case LogLevel::Warning: return 4;
        case LogLevel::Error: return 3;
    }
    return 6;
}

std::string now() {
    const auto t = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Whole seconds go to the calendar and the remainder to the fraction: 1500 ms gives second 1
    // and ".500".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it gave
// us; a stderr redirected elsewhere since is not the journal.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    // Both numbers must match, since an inode is unique only within its device.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

void configureLog(const char* program, const LogSettings& settings) {
    // Changes the shared state without a lock, so call it before other threads start to log.
    State& s = state();
    s.program = program;
    s.settings = settings;
    // Decided once here rather than per line. JSON output never takes the journal prefix, which
    // would make the line invalid JSON.
    s.journal = settings.format == LogFormat::Text && stderrIsJournal();
}

bool logEnabled(LogLevel level) { return level >= state().settings.level; }

std::string formatLogLine(LogLevel level, std::string_view message) {
    const State& s = state();
    if (s.settings.format == LogFormat::Json) {
        nlohmann::json line = {{"time", now()}, {"level", levelName(level)}, {"program", s.program},
                               {"message", std::string(message)}};
        // A peer's bytes may reach a message: never let them break the line.
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // A warning comes out as "<4>tandem: text". It carries no time or level name, because the
    // journal keeps its own timestamp and reads the priority from the prefix.
    if (s.journal) return "<" + std::to_string(priority(level)) + ">" + s.program + ": " + std::string(message);
    return now() + " " + levelName(level) + " " + s.program + ": " + std::string(message);
}

void log(LogLevel level, std::string_view message) {
    if (!logEnabled(level)) return;
    const std::string line = formatLogLine(level, message) + "\n";
    // write(2) of one buffer: whole lines even from several threads.
    std::size_t done = 0;
    // A write may take only part of the line, so the loop goes on from done. An interrupted call
    // is retried; any other failure drops the rest, as there is nowhere left to report it.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The match is exact and case-sensitive: "warning" is a level, while "Warning" and "warn" give
// nullopt.
std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error})
        if (text == levelName(l)) return l;
    return std::nullopt;
}

std::optional<LogFormat> parseLogFormat(std::string_view text) {
    if (text == "text") return LogFormat::Text;
    if (text == "json") return LogFormat::Json;
    return std::nullopt;
}

}  // namespace tandem::daemon
