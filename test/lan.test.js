'use strict';
// The local route on a LAN of several hosts (test/helpers/lan.js): devices on
// hosts of their own, the addon on a client host, one bridge between them.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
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

// Whether Debian's python3-zeroconf is there to stand beside the client.
const ZEROCONF_APP = path.join(__dirname, 'helpers', 'zeroconf-app.py');
const hasZeroconf = () => spawnSync('/usr/bin/python3', ['-c', 'import zeroconf'], { stdio: 'ignore' }).status === 0;

// The names a device's log says it announced, in order.
const announcedNames = (device) => [...device.stderr.matchAll(/announced as "([^"]+)" on host (\S+)/g)]
  .map((m) => ({ instance: m[1], host: m[2] }));

async function until(what, fn, limit = 15000) {
  const t0 = Date.now();
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() - t0 > limit) throw new Error(`waited ${limit} ms for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe('discovery wherever the client stands, and names that stay unique', { skip: skip || (!hasNft() && 'needs nftables (nft)') }, () => {
  // Hosts: 0 the client's; 1 lan-d1; 2 and 3 the twins; 4 the device whose cable is pulled.
  let lan;
  before(async () => {
    lan = createLan({ devices: 4 });
    await lan.startDevice(1);
    await until('lan-d1 announced', () => announcedNames(lan.devices[0]).length);
  });
  after(() => lan && lan.close());

  // The device's multicast answers are dropped: only answers by unicast to
  // the client reach it, and the client is never alone on port 5353.
  const placements = [
    { name: 'on the devices\' own host', host: 1 },
    { name: 'beside a second socket bound to port 5353', host: 0, beside: () => lan.holdPort5353(0) },
    { name: 'beside a zeroconf application', host: 0, skip: !hasZeroconf() && 'needs python3-zeroconf',
      beside: () => lan.run(0, '/usr/bin/python3', [ZEROCONF_APP, lan.hosts[0].address,
        '--register', 'lan-app', '_http._tcp.local.', '8080'], { ready: /ready/, timeoutMs: 20000 }) },
  ];
  for (const p of placements) {
    test(`a fresh process ${p.name} connects by ids and scans, answered by unicast to a port of its own`,
      { skip: p.skip }, async (t) => {
        lan.setMulticastFrom5353(1, true);
        t.after(() => lan.setMulticastFrom5353(1, false));
        const other = p.beside && await p.beside();
        if (other) t.after(() => other.stop());
        const client = await lan.startClient(p.host);
        t.after(() => client.close());
        const r = await client.run(async ({ tandem }) => {
          const c = await tandem.connectToLocal('lan-p', 'lan-d1', 4000);
          const fingerprint = c.deviceFingerprint;
          await c.close();
          tandem.startScan();
          const t0 = Date.now();
          while (!tandem.getScanResult()['lan-d1'] && Date.now() - t0 < 4000) await new Promise((x) => setTimeout(x, 20));
          return { fingerprint, scanned: tandem.getScanResult()['lan-d1'] || null };
        });
        assert.equal(r.fingerprint, lan.devices[0].info.fingerprint);
        assert.deepEqual(r.scanned, { DeviceId: 'lan-d1', ProductId: 'lan-p', DeviceName: 'default device name' });
      });
  }

  // How the twins come to hear each other once joined: a resolver's question
  // that both answer at once on the group; or, long after they announced, a
  // browser that asks for unicast answers only (each answers just the asker,
  // but multicasts what it has not multicast for a quarter of its TTL).
  const meetings = [
    { how: 'a question both answer at once', quietMs: 0, part: 'ask', name: 'lan-twin._tandem._tcp.local' },
    { how: 'questions that ask for unicast answers, 31 s after they announced', quietMs: 31000,
      part: 'ask-unicast', name: '_tandem._tcp.local' },
  ];
  for (const m of meetings) {
    test(`two devices with one name whose segments join end with two names, only the loser renaming: ${m.how}`, async (t) => {
      lan.split([2]);
      t.after(() => lan.join());
      const twins = [await lan.startDevice(2, { productId: 'twin-a', deviceId: 'lan-twin' }),
        await lan.startDevice(3, { productId: 'twin-b', deviceId: 'lan-twin' })];
      t.after(() => Promise.all(twins.map((d) => d.stop())));
      await until('both twins announced', () => twins.every((d) => announcedNames(d).length));
      await new Promise((resolve) => setTimeout(resolve, m.quietMs));
      const original = { instance: 'lan-twin._tandem._tcp.local', host: 'lan-twin-tandem.local' };
      for (const d of twins) assert.ok(announcedNames(d).every((n) => n.instance === original.instance && n.host === original.host));
      lan.join();
      const asker = await lan.mdnsPeer(0, m.part, m.name);
      t.after(() => asker.stop());
      const last = () => twins.map((d) => announcedNames(d).at(-1));
      await until('the twins to hold different names', () => {
        const [a, b] = last();
        return a.instance !== b.instance && a.host !== b.host;
      });
      await new Promise((resolve) => setTimeout(resolve, 2000));  // and they stay so
      const names = last().map((n) => n.instance).sort();
      assert.deepEqual(names, ['lan-twin (2)._tandem._tcp.local', 'lan-twin._tandem._tcp.local']);
      const kept = twins.find((d) => announcedNames(d).at(-1).instance === original.instance);
      assert.ok(announcedNames(kept).every((n) => n.instance === original.instance), 'the winner never renamed');

      // Another stack's browser lists both.
      if (hasZeroconf()) {
        const browser = await lan.run(0, '/usr/bin/python3', [ZEROCONF_APP, lan.hosts[0].address, '--browse', '_tandem._tcp.local.'],
          { ready: /ready/, timeoutMs: 20000 });
        t.after(() => browser.stop());
        await until('zeroconf to list both twins', () => /added lan-twin \(2\)\._tandem/.test(browser.output) &&
          /added lan-twin\._tandem/.test(browser.output));
      }
    });
  }

  test('a device beside another socket on port 5353 sees the defence of a name already held, and renames', async (t) => {
    // The holder answers probes by unicast when asked to; the other sockets
    // on the device's host may take such an answer.
    const holder = await lan.mdnsPeer(3, 'hold', 'lan-held._tandem._tcp.local');
    t.after(() => holder.stop());
    const other = await lan.holdPort5353(4);
    t.after(() => other.stop());
    const d = await lan.startDevice(4, { deviceId: 'lan-held' });
    t.after(() => d.stop());
    await until('the device to announce', () => announcedNames(d).length);
    assert.deepEqual(announcedNames(d).map((n) => n.instance), ['lan-held (2)._tandem._tcp.local']);
  });

  test('a link that loses its carrier and gets it back is probed and announced again', async (t) => {
    const d = await lan.startDevice(4, { deviceId: 'lan-cable' });
    t.after(() => d.stop());
    // Settled: announced on every link it has (an IPv6 address may come a moment later).
    await until('the device to announce', () => announcedNames(d).length);
    await new Promise((resolve) => setTimeout(resolve, 4500));
    const listener = await lan.mdnsPeer(0, 'listen', 'lan-cable._tandem._tcp.local');
    t.after(() => listener.stop());
    // Out for longer than the device's look at its interfaces, and for less.
    for (const outMs of [3000, 300]) {
      const before = announcedNames(d).length;
      const heard = listener.output.length;
      lan.setCable(4, false);
      await new Promise((resolve) => setTimeout(resolve, outMs));
      assert.doesNotMatch(listener.output.slice(heard), /heard/);
      lan.setCable(4, true);
      await until(`an announcement after the cable is back (out ${outMs} ms)`,
        () => /heard 120/.test(listener.output.slice(heard)));
      assert.ok(announcedNames(d).length > before, d.stderr);
    }
  });
});
