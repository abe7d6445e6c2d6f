// Reading the files a daemon is given (keys, tokens, configuration) without
// letting the file hang or exhaust it: opened without blocking (a FIFO or a
// device does not stall the open), only a regular file is read, and only up
// to a size cap. A file that holds secrets must not be open to other users.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tandem::daemon {

enum class Privacy { Any, OwnerOnly };

// The whole file. Throws std::runtime_error naming the path and the reason
// (missing, not a regular file, too large, readable by others, unreadable).
std::string readFileSafely(const std::string& path, std::size_t maxSize, Privacy privacy = Privacy::Any);
// The same, but nothing when the file does not exist.
std::optional<std::string> readFileIfPresent(const std::string& path, std::size_t maxSize,
                                             Privacy privacy = Privacy::Any);

// Creates `path` with mode 0600 and writes `text`, synced. Never through a
// file or link that is there already: throws std::runtime_error then, or
// when the write fails (nothing is left behind).
void writeNewPrivateFile(const std::string& path, const std::string& text);

}  // namespace tandem::daemon
