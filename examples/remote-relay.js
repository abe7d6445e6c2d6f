'use strict';
// Reaches a device that is not on your network, through a tandem-relay.
//
//   TANDEM_RELAY=relay.example.net:5593 \
//     node examples/remote-relay.js PRODUCT_ID DEVICE_ID TOKEN SERVER_KEY [FINGERPRINT]
//
// The relay checks the server key; the device checks the token. The TLS session
// runs end to end inside the relay, so the fingerprint you see is the device's
// own and the relay never sees the traffic. With AUTOROUTE=1 the local network is
// tried as well, and whichever route answers first wins.
const { connectToRemote, connectAutoroute } = require('tandem5-vorel');
const { connectPinned } = require('tandem5-vorel/helpers');

async function main() {
  const [productId, deviceId, token, serverKey, pin] = process.argv.slice(2);
  if (!serverKey) {
    throw new Error('usage: TANDEM_RELAY=HOST:PORT node examples/remote-relay.js PRODUCT_ID DEVICE_ID TOKEN SERVER_KEY [FINGERPRINT]');
  }
  if (!process.env.TANDEM_RELAY) throw new Error('set TANDEM_RELAY to the relay\'s HOST:PORT');
  const [fn, args] = process.env.AUTOROUTE === '1'
    ? [connectAutoroute, [productId, deviceId, token, serverKey, true, 15000]]
    : [connectToRemote, [productId, deviceId, token, serverKey, 15000]];
  const connection = pin ? await connectPinned(fn, args, pin) : await fn(...args);
  try {
    console.log(`route:              ${connection.route}`);
    console.log(`device fingerprint: ${connection.deviceFingerprint}`);
    console.log(`client fingerprint: ${connection.clientFingerprint}`);
  } finally {
    await connection.close();
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
