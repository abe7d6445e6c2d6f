'use strict';
// Remote connections that go direct, on the internet in namespaces
// (test/helpers/internet.js): a relay on the WAN, devices and clients behind
// cone, symmetric and firewall routers or on the WAN themselves. Real relay,
// device and client processes; where the bytes go is read off the relay
// host's interface counters.
const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const { unavailable } = require('./helpers/internet');
const { P2pWorld, DIRECT, RELAYED } = require('./helpers/p2p-kit');

const why = unavailable();
const skip = why ? `the internet ${why}` : false;
const MIB = 1 << 20;

describe('remote connections that go direct', { skip }, () => {
  let world;
  before(async () => {
    world = await P2pWorld.create(['cc', 'cf', 'ff', 'pc', 'ss', 'sc', 'np', 'cp', 'fb', 'rk']);
  });
  after(() => world && world.close());

  // The pairs whose routers let a simultaneous open through go direct; the
  // others stay on the relay, where the tunnel works as before.
  const pairs = [
    { name: 'cc', client: 'cone', device: 'cone', direct: true },
    { name: 'cf', client: 'cone', device: 'firewall', direct: true },
    { name: 'ff', client: 'firewall', device: 'firewall', direct: true },
    { name: 'pc', client: 'public', device: 'cone', direct: true },
    { name: 'ss', client: 'symmetric', device: 'symmetric', direct: false },
    { name: 'sc', client: 'symmetric', device: 'cone', direct: false },
  ];
  for (const k of pairs) {
    test(`${k.client} client, ${k.device} device: ${k.direct ? 'goes direct' : 'stays relayed'}`, async () => {
      const p = await world.pair(k.name, k.client, k.device);
      const before = world.relayBytes();
      const r = await p.connect({ want: k.direct ? DIRECT : '-', settle: k.direct ? 3000 : 4000, bytes: 4 * MIB });
      const onRelay = world.relayBytes() - before;
      assert.equal(r.route, k.direct ? DIRECT : RELAYED);
      assert.equal(r.fingerprint, world.keys[k.name].fingerprint);
      assert.deepEqual(r.echoed, { same: true, bytes: 4 * MIB });
      if (k.direct) {
        // The handshakes and hellos cross the relay, the 8 MiB of the echo do not.
        assert.ok(onRelay < 0.01 * 8 * MIB, `${onRelay} bytes on the relay host`);
        assert.match(p.device.stderr, /\(p2p\): accepted, client/);
      } else {
        assert.ok(onRelay > 2 * 8 * MIB, `${onRelay} bytes on the relay host`);
        assert.doesNotMatch(p.device.stderr, /\(p2p\)/);
      }
    });
  }

  test('a device with --no-p2p, and a client with TANDEM_P2P=0, stay on the relay', async () => {
    const np = await world.pair('np', 'cone', 'cone', { deviceArgs: ['--no-p2p'] });
    const cp = await world.pair('cp', 'cone', 'cone');
    for (const [p, extra] of [[np, {}], [cp, { p2p: false }]]) {
      const r = await p.connect({ want: '-', settle: 1500, bytes: MIB, ...extra });
      assert.equal(r.route, RELAYED, p.name);
      assert.deepEqual(r.echoed, { same: true, bytes: MIB }, p.name);
      assert.doesNotMatch(p.device.stderr, /\(p2p\)/, p.name);
    }
  });

  test('a direct path that breaks: back on the relay, and new streams work', async () => {
    const p = await world.pair('fb', 'cone', 'cone');
    const r = await p.connect({ bytes: MIB });
    assert.equal(r.route, DIRECT);
    // The client's router drops everything to and from the device's router now.
    world.internet.dropBetween(p.clientHome, p.deviceHome.router.wanAddress);
    const back = await p.echoAgain({ want: RELAYED, settle: 15000, bytes: MIB });
    assert.equal(back.route, RELAYED);
    assert.deepEqual(back.echoed, { same: true, bytes: MIB });
    assert.equal(back.after, RELAYED);
  });

  // Last: it kills the relay.
  test('a relay that dies after the move costs the direct connection nothing', async () => {
    const p = await world.pair('rk', 'cone', 'cone');
    const r = await p.connect({ bytes: MIB });
    assert.equal(r.route, DIRECT);
    await world.killRelay();
    const after = await p.echoAgain({ bytes: 4 * MIB });
    assert.deepEqual(after.echoed, { same: true, bytes: 4 * MIB });
    assert.equal(after.route, DIRECT);
  });
});
