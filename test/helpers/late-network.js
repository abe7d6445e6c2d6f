'use strict';
// Run in a network namespace of its own, whose loopback is still down: starts
// a tandem-device, then brings the network up the way scripts/netns.js does,
// then scans for the device. Prints one JSON line with what it saw.
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startDevice } = require('./processes');

const tandem = require(path.resolve(__dirname, '..', '..'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks for the host's A records until `wanted` is among them; returns what came.
async function hostAddresses(host, wanted, timeoutMs) {
  const m = require('multicast-dns')();
  await new Promise((resolve) => m.on('ready', resolve));
  const seen = new Set();
  m.on('response', (res) => {
    for (const r of [...res.answers, ...res.additionals]) if (r.type === 'A' && r.name === host) seen.add(r.data);
  });
  const end = Date.now() + timeoutMs;
  while (!seen.has(wanted) && Date.now() < end) {
    m.query(host, 'A');
    await sleep(500);
  }
  await new Promise((resolve) => m.destroy(resolve));
  return [...seen].sort();
}

async function main() {
  const [deviceId, keyFile] = process.argv.slice(2);
  const report = { ready: false, waitingLogged: false, found: null, exit: null, stderr: '' };
  // A wildcard: there is no loopback address to bind before the link is up.
  const device = await startDevice(['--product-id', 'late-p', '--device-id', deviceId, '--listen', '0.0.0.0',
    '--key', keyFile, '--txt', 'device_name=Late']);
  try {
    report.ready = true;
    for (let i = 0; i < 100 && !/no multicast-capable network interface/.test(device.stderr); i++) await sleep(20);
    report.waitingLogged = /no multicast-capable network interface/.test(device.stderr);
    await sleep(500);  // it keeps running without a network
    report.runningWithoutNetwork = device.proc.exitCode === null;

    for (const cmd of ['link set lo up', 'link set lo multicast on', 'route add 224.0.0.0/4 dev lo']) {
      execFileSync('ip', cmd.split(' '));
    }
    const upAt = Date.now();
    tandem.startScan();
    while (Date.now() - upAt < 15000) {
      const entry = tandem.getScanResult()[deviceId];
      if (entry) {
        report.found = { entry, ms: Date.now() - upAt };
        break;
      }
      await sleep(25);
    }
    tandem.stopScan();

    // An address that comes later is announced too.
    execFileSync('ip', ['addr', 'add', '10.55.0.1/32', 'dev', 'lo']);
    report.newAddress = await hostAddresses(`${deviceId}-tandem.local`, '10.55.0.1', 15000);
    report.reannounceLogged = /network interfaces changed/.test(device.stderr);
  } finally {
    const { code, signal } = await device.stop();
    report.exit = code ?? signal;
    report.stderr = device.stderr;
  }
  console.log(JSON.stringify(report));
}

main().catch((e) => {
  console.error(e.stack);
  process.exit(1);
});
