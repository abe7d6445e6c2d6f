#include "client/route_kind.hpp"

namespace tandem::client {

const char* routeText(RouteKind kind) {
    switch (kind) {
        case RouteKind::Relay:
            return "relay connection";
        case RouteKind::Direct:
            return "The connection is a direct connection. The underlying channel is either p2p, "
                   "local or a direct candidate.";
        case RouteKind::NotConnected:
            break;
    }
    return "not connected";
}

}  // namespace tandem::client
