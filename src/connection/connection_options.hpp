// The options document a connect attempt gives the library: which of the
// local and remote channels it may use.
#pragma once

#include <string>

#include "connection/connection_parameters.hpp"

namespace tandem::addon {

// Compact JSON, members in name order, e.g. {"Local":true,"Remote":false}.
std::string connectionOptions(const ConnectionParameters& parameters);

}  // namespace tandem::addon
