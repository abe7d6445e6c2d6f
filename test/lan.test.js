'use strict';
// The local route on a LAN of several hosts (test/helpers/lan.js): devices on
// hosts of their own, the addon on a client host, one bridge between them.
const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const { createLan, unavailable, hasNft } = require('./helpers/lan');

const why = unavailable();
const skip = why ? `the LAN ${why}` : false;
const DEVICES = 6;

// In the client: polls getScanResult until `ids` are all listed (and
// `absent` are not); resolves with the result, or throws after `limit` ms.
async function waitFor({ tandem }, { ids, absent = [], limit = 10000 }) {
  const t0 = Date.now();
  for (;;) {
    const r = tandem.getScanResult();
    if (ids.every((id) => r[id]) && absent.every((id) => !r[id])) return r;
    if (Date.now() - t0 > limit) throw new Error(`waited ${limit} ms for ${ids} without ${absent}: ${JSON.stringify(r)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe('LAN of several hosts', { skip }, () => {
  let lan;
  let client;
  const ids = Array.from({ length: DEVICES }, (_, i) => `lan-d${i + 1}`);
  const fingerprint = (id) => lan.devices.find((d) => d.deviceId === id).info.fingerprint;

  before(async () => {
    lan = createLan({ devices: DEVICES + 2 });  // two hosts kept free for devices that come later
    await Promise.all(ids.map((id, i) => lan.startDevice(i + 1, { extra: ['--txt', `device_name=Room ${i + 1}`] })));
    client = await lan.startClient();
    await client.define('waitFor', waitFor);
  });
  after(() => lan && lan.close());

  test('a scan finds the devices on every host, and a connect by ids reaches each across the bridge', async () => {
    const found = await client.run(async (scope, a) => {
      scope.tandem.startScan();
      const r = await scope.waitFor(scope, a);
      const entry = r['lan-d2'];
      const c = await scope.tandem.connectToFoundDevice(entry, 5000);
      const route = c.route;
      const fingerprint = c.deviceFingerprint;
      await c.close();
      return { r, route, fingerprint };
    }, { ids });
    assert.deepEqual(Object.keys(found.r).sort(), ids);
    assert.deepEqual(found.r['lan-d3'], { DeviceId: 'lan-d3', ProductId: 'lan-p', DeviceName: 'Room 3' });
    assert.match(found.route, /direct/);
    assert.equal(found.fingerprint, fingerprint('lan-d2'));

    // Without a scan, by ids, one after another: every device, the right one each time.
    const local = await client.run(async ({ tandem }, list) => {
      tandem.stopScan();
      const out = [];
      for (const id of list) {
        const c = await tandem.connectToLocal('lan-p', id, 5000);
        out.push(c.deviceFingerprint);
        await c.close();
      }
      return out;
    }, ids);
    assert.deepEqual(local, ids.map(fingerprint));
  });

  test('startScan on a running scan: the devices still there come back', async () => {
    const r = await client.run(async (scope, a) => {
      const wait = scope.waitFor;
      scope.tandem.startScan();
      await wait(scope, a);
      scope.tandem.startScan();  // running: emptied and started over
      const emptied = Object.keys(scope.tandem.getScanResult()).length;
      return { emptied, back: Object.keys(await wait(scope, a)).length };
    }, { ids, limit: 5000 });
    assert.deepEqual(r, { emptied: 0, back: DEVICES });
  });

  test('a bad announcement from one host blinds nobody: devices that come later are found too', async (t) => {
    const bad = await lan.startDevice(DEVICES + 1, { deviceId: 'lan-bad', extra: ['--txt', 'device_name'] });
    t.after(() => bad.stop());
    await client.run(async (scope, a) => {
      scope.tandem.startScan();
      await scope.waitFor(scope, a);
      await new Promise((resolve) => setTimeout(resolve, 1500));  // the bad one has been heard by now
    }, { ids });
    const late = await lan.startDevice(DEVICES + 2, { deviceId: 'lan-late' });
    t.after(() => late.stop());
    const r = await client.run(async (scope, a) => scope.waitFor(scope, a),
      { ids: [...ids, 'lan-late'] });
    assert.equal('lan-bad' in r, false);
    assert.equal(r['lan-late'].DeviceName, 'default device name');
  });

  test('a second instance of a device\'s ids that says goodbye leaves the real device listed', async () => {
    const copy = await lan.startDevice(DEVICES + 1, { deviceId: 'lan-d1' });
    await client.run(async (scope, a) => {
      scope.tandem.startScan();
      await scope.waitFor(scope, a);
      await new Promise((resolve) => setTimeout(resolve, 1500));  // both instances heard
    }, { ids });
    const { code } = await copy.stop('SIGTERM');  // its goodbye
    lan.devices.splice(lan.devices.indexOf(copy), 1);
    assert.equal(code, 0);
    const r = await client.run(async ({ tandem }) => {
      await new Promise((resolve) => setTimeout(resolve, 2500));  // past the goodbye's one second
      const c = await tandem.connectToFoundDevice(tandem.getScanResult()['lan-d1'] || { ProductId: 'x', DeviceId: 'x' }, 5000);
      const fingerprint = c.deviceFingerprint;
      await c.close();
      return { listed: Boolean(tandem.getScanResult()['lan-d1']), fingerprint };
    });
    assert.deepEqual(r, { listed: true, fingerprint: fingerprint('lan-d1') });
  });

  test('with 10% of the frames lost on the bridge, a scan and connects by ids still get there',
    { skip: !hasNft() && 'needs nftables (nft) for the loss' }, async (t) => {
    lan.setLoss(10);
    t.after(() => lan.setLoss(0));
    const r = await client.run(async (scope, a) => {
      scope.tandem.stopScan();
      scope.tandem.startScan();
      const found = Object.keys(await scope.waitFor(scope, a)).length;
      scope.tandem.stopScan();
      let connected = 0;
      for (const id of a.ids) {
        const c = await scope.tandem.connectToLocal('lan-p', id, 8000);
        connected++;
        await c.close();
      }
      return { found, connected };
    }, { ids, limit: 15000 });
    assert.deepEqual(r, { found: DEVICES, connected: DEVICES });
  });

  test('the helpers share one scan: a discover() that ends leaves a watcher seeing devices go and come', async () => {
    await client.run(async (scope, a) => {
      scope.tandem.stopScan();
      const w = scope.helpers.watchDevices({ intervalMs: 50 });
      scope.state.events = [];
      for (const kind of ['up', 'down']) w.on(kind, (e) => scope.state.events.push(`${kind} ${e.DeviceId}`));
      scope.state.watcher = w;
      await scope.waitFor(scope, a);
      // A second user while the scan runs: it sees what is there, and its end stops nothing.
      const seen = [];
      for await (const e of scope.helpers.discover({ timeoutMs: 300, intervalMs: 50 })) seen.push(e.DeviceId);
      if (seen.length !== a.ids.length) throw new Error(`discover saw ${seen}`);
    }, { ids });
    const leaving = lan.devices.find((d) => d.deviceId === 'lan-d6');
    await leaving.stop('SIGTERM');
    lan.devices.splice(lan.devices.indexOf(leaving), 1);
    await client.run(async (scope, a) => scope.waitFor(scope, a), { ids: ids.slice(0, 5), absent: ['lan-d6'] });
    await lan.startDevice(6);
    const events = await client.run(async (scope, a) => {
      await scope.waitFor(scope, a);
      await new Promise((resolve) => setTimeout(resolve, 100));
      scope.state.watcher.stop();
      return scope.state.events;
    }, { ids });
    assert.deepEqual(events.slice(0, DEVICES).sort(), ids.map((id) => `up ${id}`).sort());
    assert.deepEqual(events.slice(DEVICES), ['down lan-d6', 'up lan-d6']);
  });

  test('a device that moved to another host: the address the process knew fails, and a fresh lookup finds it', async () => {
    // Known to the process (a scan resolved it), then nobody listens while it goes.
    await client.run(async (scope, a) => {
      scope.tandem.startScan();
      await scope.waitFor(scope, a);
      scope.tandem.stopScan();
    }, { ids });
    const old = lan.devices.find((d) => d.deviceId === 'lan-d5');
    await old.stop();
    lan.devices.splice(lan.devices.indexOf(old), 1);
    const moved = await lan.startDevice(DEVICES + 2, { deviceId: 'lan-d5' });
    const r = await client.run(async ({ tandem }) => {
      const c = await tandem.connectToLocal('lan-p', 'lan-d5', 5000);
      const fingerprint = c.deviceFingerprint;
      await c.close();
      return fingerprint;
    });
    assert.equal(r, moved.info.fingerprint);
  });
});
