// The connect procedure: one validated record and an optional time limit in,
// a connected connection's resources out. Blocks its thread throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "connection/connection_parameters.hpp"
#include "connection/connection_resources.hpp"
#include "connection/waiting_jobs.hpp"

namespace tandem::addon {

// The port of every direct candidate.
constexpr std::uint16_t kDirectCandidatePort = 5592;

// Throws a std::exception whose text is the message to show; everything the
// attempt made is released by then. timeoutMs is absent or positive. With
// waiting, the attempt's context is entered there for the attempt's length.
std::unique_ptr<ConnectionResources> connect(const ConnectionParameters& parameters,
                                             std::optional<std::int64_t> timeoutMs,
                                             WaitingJobs* waiting = nullptr);

}  // namespace tandem::addon
