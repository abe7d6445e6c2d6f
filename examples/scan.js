'use strict';
// Lists the Tandem devices on the local network as they appear.
//
//   node examples/scan.js [SECONDS]        (default 5)
//
// Discovery is mDNS: it sends multicast on this machine's networks.
const { connectToFoundDevice } = require('tandem5-vorel');
const { discover } = require('tandem5-vorel/helpers');

async function main() {
  const seconds = Number(process.argv[2] || 5);
  let count = 0;
  for await (const device of discover({ timeoutMs: seconds * 1000 })) {
    count += 1;
    console.log(`${device.ProductId}/${device.DeviceId}  "${device.DeviceName}"`);
  }
  console.log(count ? `${count} device(s)` : 'no devices found');
  // An entry can be passed as it is: connectToFoundDevice(device, 10000).
  void connectToFoundDevice;
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
