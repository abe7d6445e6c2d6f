'use strict';
// Discovery end to end: real tandem-device processes announce themselves by
// DNS-SD and the addon's scanner finds them. Inside the private network
// namespace only (npm test), since both sides send multicast.
const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, test, afterEach } = require('node:test');
const { startDevice } = require('./helpers/processes');
const { inNamespace } = require('../scripts/netns');
const { waitFor } = require('./helpers/wait');

const tandem = require(path.resolve(__dirname, '..'));

const skip = !inNamespace() && 'sends multicast: run inside the private network namespace (npm test)';
const FOUND_MS = 10000;

// Polls getScanResult until `check` holds for it; returns that result.
function waitForScan(check, what, timeoutMs = FOUND_MS) {
  let result;
  return waitFor(() => {
    result = tandem.getScanResult();
    return check(result) && result;
  }, () => `${what}; scan result: ${JSON.stringify(result)}`, timeoutMs, 25);
}

const devices = [];
async function device(deviceId, productId, address, ...extra) {
  const d = await startDevice(['--product-id', productId, '--device-id', deviceId, '--listen', address, ...extra]);
  devices.push(d);
  return d;
}

describe('scan', { skip }, () => {
  afterEach(async () => {
    tandem.stopScan();
    await Promise.all(devices.splice(0).map((d) => d.stop()));
  });

  test('a device appears under its device id with its name, and goes with its goodbye', async () => {
    tandem.startScan();
    const kitchen = await device('scan-kitchen', 'scan-p', '127.0.0.121', '--txt', 'device_name=Kitchen');
    const found = await waitForScan((r) => r['scan-kitchen'], 'scan-kitchen');
    assert.deepEqual(found['scan-kitchen'], { DeviceId: 'scan-kitchen', ProductId: 'scan-p', DeviceName: 'Kitchen' });
    assert.deepEqual(Object.keys(found['scan-kitchen']), ['DeviceId', 'ProductId', 'DeviceName']);
    assert.deepEqual(Object.keys(found), ['scan-kitchen']);

    const { signal, code } = await kitchen.stop('SIGTERM');
    assert.equal(code, 0, `exit ${code ?? signal}: ${kitchen.stderr}`);
    await waitForScan((r) => !('scan-kitchen' in r), 'scan-kitchen to go');
  });

  test('a device that announces no name gets the default one; its other items do not matter', async () => {
    tandem.startScan();
    await device('scan-plain', 'scan-p', '127.0.0.122', '--txt', 'colour=blue', '--txt', 'Device_Name2=x');
    const found = await waitForScan((r) => r['scan-plain'], 'scan-plain');
    assert.equal(found['scan-plain'].DeviceName, 'default device name');
  });

  test('startScan empties the results, stopScan keeps them, and every result is a fresh object', async () => {
    assert.equal(tandem.stopScan(), undefined);  // idle: nothing happens
    assert.equal(tandem.startScan('ignored', 42), undefined);
    await device('scan-keep', 'scan-p', '127.0.0.123', '--txt', 'device_name=Hall');
    await waitForScan((r) => r['scan-keep'], 'scan-keep');

    tandem.stopScan();
    const first = tandem.getScanResult();
    const second = tandem.getScanResult();
    assert.notEqual(first, second);
    assert.notEqual(first['scan-keep'], second['scan-keep']);
    assert.equal(first['scan-keep'].DeviceName, 'Hall');
    first['scan-keep'].DeviceName = 'changed';
    delete second['scan-keep'];
    first.extra = 1;
    assert.deepEqual(tandem.getScanResult(), {
      'scan-keep': { DeviceId: 'scan-keep', ProductId: 'scan-p', DeviceName: 'Hall' },
    });

    tandem.startScan();
    assert.deepEqual(tandem.getScanResult(), {});
    // The device still runs: the new scan finds it again.
    await waitForScan((r) => r['scan-keep'], 'scan-keep again');
    tandem.startScan();  // while scanning: emptied as well, and the scan starts over
    assert.deepEqual(tandem.getScanResult(), {});
    // A device that is still there comes back without announcing anything new.
    await waitForScan((r) => r['scan-keep'], 'scan-keep after a start on a running scan');
  });

  test('two devices with one device id and different product ids share one property: the greater product id', async () => {
    tandem.startScan();
    await device('scan-twin', 'scan-pa', '127.0.0.124', '--txt', 'device_name=A');
    await waitForScan((r) => r['scan-twin'], 'scan-twin from scan-pa');
    // The second claims the same name: it takes another instance name, and
    // its entry replaces the first one's in the result while both are there.
    const b = await device('scan-twin', 'scan-pb', '127.0.0.125', '--txt', 'device_name=B');
    const found = await waitForScan((r) => r['scan-twin'].ProductId === 'scan-pb', 'scan-twin from scan-pb');
    assert.deepEqual(Object.keys(found), ['scan-twin']);
    assert.equal(found['scan-twin'].DeviceName, 'B');
    // The other one was there all along, under the same property.
    await b.stop();
    const left = await waitForScan((r) => r['scan-twin'] && r['scan-twin'].ProductId === 'scan-pa', 'scan-pa to remain');
    assert.equal(left['scan-twin'].DeviceName, 'A');
  });

  test('a device started before its network announces itself once the network is up, and a new address too', async (t) => {
    const fs = require('node:fs');
    const os = require('node:os');
    const { spawnSync } = require('node:child_process');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-late-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    // A namespace of its own, whose loopback is down until the child brings it up.
    const r = spawnSync('unshare', ['-n', process.execPath, path.join(__dirname, 'helpers', 'late-network.js'),
      'scan-late', path.join(dir, 'device.key')], { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, `child: ${r.stderr}`);
    const report = JSON.parse(r.stdout.trim().split('\n').pop());
    assert.ok(report.waitingLogged, `says it waits for a network: ${report.stderr}`);
    assert.ok(report.runningWithoutNetwork, 'keeps running without one');
    assert.ok(report.found, `found once the network is up: ${report.stderr}`);
    assert.deepEqual(report.found.entry, { DeviceId: 'scan-late', ProductId: 'late-p', DeviceName: 'Late' });
    assert.ok(report.newAddress.includes('10.55.0.1'), `an address added later is announced: ${report.newAddress}`);
    assert.ok(report.reannounceLogged, report.stderr);
    assert.equal(report.exit, 0, report.stderr);
  });

  test('a device id of "__proto__" is an own property like any other', async () => {
    tandem.startScan();
    await device('__proto__', 'scan-p', '127.0.0.126', '--txt', 'device_name=Proto');
    const found = await waitForScan((r) => Object.prototype.hasOwnProperty.call(r, '__proto__'), '__proto__');
    assert.equal(Object.getPrototypeOf(found), Object.prototype);
    assert.deepEqual(Object.getOwnPropertyDescriptor(found, '__proto__').value,
      { DeviceId: '__proto__', ProductId: 'scan-p', DeviceName: 'Proto' });
  });

  test('a device_name without a value keeps only that device out; the scan goes on', async () => {
    tandem.startScan();
    await device('scan-before', 'scan-p', '127.0.0.127', '--txt', 'device_name=Before');
    await waitForScan((r) => r['scan-before'], 'scan-before');
    // JSON true where a string belongs: that device is not listed ...
    await device('scan-flag', 'scan-p', '127.0.0.128', '--txt', 'device_name');
    // ... and a device that starts after it, or goes, is seen as usual.
    const after = await device('scan-after', 'scan-p', '127.0.0.129', '--txt', 'device_name=After');
    const found = await waitForScan((r) => r['scan-after'], 'scan-after');
    assert.equal(found['scan-after'].DeviceName, 'After');
    await after.stop();
    const left = await waitForScan((r) => !r['scan-after'], 'scan-after to go');
    assert.deepEqual(Object.keys(left), ['scan-before']);
  });
});
