'use strict';
// Connects to a device by IP address and checks that it is the device you expect.
//
//   node examples/connect-and-pin.js IP                  first contact: prints the fingerprint
//   node examples/connect-and-pin.js IP FINGERPRINT      later: refuses any other device
//
// Every connection has a fresh client key, so the client fingerprint changes each
// time; the device's fingerprint stays, and pinning it is what tells you that you
// reached your device and not something in its place. tandem-device prints its
// fingerprint when it starts.
const { connectToDirectCandidate } = require('tandem5-vorel');
const { connectPinned } = require('tandem5-vorel/helpers');

async function main() {
  const [ip, pin] = process.argv.slice(2);
  if (!ip) throw new Error('usage: node examples/connect-and-pin.js IP [FINGERPRINT]');
  const connection = pin
    ? await connectPinned(connectToDirectCandidate, [ip, 10000], pin)
    : await connectToDirectCandidate(ip, 10000);
  try {
    console.log(`route:              ${connection.route}`);
    console.log(`device fingerprint: ${connection.deviceFingerprint}${pin ? ' (matches the pin)' : ''}`);
    console.log(`client fingerprint: ${connection.clientFingerprint}`);
    if (!pin) {
      console.log('Not pinned. If this is your device, pin it from now on:');
      console.log(`  node examples/connect-and-pin.js ${ip} ${connection.deviceFingerprint}`);
    }
  } finally {
    await connection.close();
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
