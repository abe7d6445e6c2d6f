// The daemons' log on standard error: one line per event, each starting with
// an RFC 3339 time (UTC, milliseconds) and a level; one JSON object per line
// with --log-format json; under systemd's journal (JOURNAL_STREAM names our
// stderr) a "<N>" syslog priority instead, since the journal adds the time.
// Lines say what happened, never a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandem::daemon {

enum class LogLevel { Debug, Info, Warning, Error };
enum class LogFormat { Text, Json };

struct LogSettings {
    LogFormat format = LogFormat::Text;
    LogLevel level = LogLevel::Info;
};

// Once, before the first line; the program names every line.
void configureLog(const char* program, const LogSettings& settings);
bool logEnabled(LogLevel level);
// One write per line, so that lines from several threads never interleave.
void log(LogLevel level, std::string_view message);
// The line as it is written, without its end of line (for tests).
std::string formatLogLine(LogLevel level, std::string_view message);

std::optional<LogLevel> parseLogLevel(std::string_view text);
std::optional<LogFormat> parseLogFormat(std::string_view text);

}  // namespace tandem::daemon
