// The route of a connection as the library reports it.
#pragma once

namespace tandem::client {

enum class RouteKind { NotConnected = 0, Relay = 1, Direct = 2 };

// The text the route accessor shows for a kind.
const char* routeText(RouteKind kind);

}  // namespace tandem::client
