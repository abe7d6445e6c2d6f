'use strict';
// The binding's route texts as values.
const RELAY = 'relay connection';
const NOT_CONNECTED = 'not connected';

// "relay", "none" (not connected, or no route at all), else "direct".
function routeKindOf(route) {
  if (route === RELAY) return 'relay';
  if (route === NOT_CONNECTED || route === null || route === undefined) return 'none';
  return 'direct';
}

module.exports = { routeKindOf };
