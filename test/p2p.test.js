'use strict';
// Remote connections that go direct, on the internet in namespaces
// (test/helpers/internet.js): a relay on the WAN, devices and clients behind
// cone, symmetric and firewall routers or on the WAN themselves. Real relay,
// device and client processes; where the bytes go is read off the relay
// host's interface counters.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { describe, test, before, after } = require('node:test');
const { createInternet, unavailable } = require('./helpers/internet');
const { startDevice, startRelay } = require('./helpers/processes');
const kit = require('./helpers/relay-kit');

const why = unavailable();
const skip = why ? `the internet ${why}` : false;

const PRODUCT = 'p2p-p';
const SERVER_KEY = 'p2p-test-SERVERKEY-0123456789';
const TOKEN = 'p2p-test-TOKEN-0123456789abcdef';
const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
const RELAYED = 'relay connection';
const MIB = 1 << 20;

// An echo service in a namespace, on 127.0.0.1 there; resolves with its port.
function startEcho(ns) {
  const source = "const s=require('net').createServer((c)=>c.pipe(c));s.listen(0,'127.0.0.1',()=>console.log(s.address().port));";
  const proc = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e', source], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    proc.stdout.once('data', (d) => resolve({ proc, port: Number(String(d).trim()) }));
    proc.once('exit', (code) => reject(new Error(`echo exited (${code})`)));
  });
}

// In the client: connects through the relay, waits up to `settle` ms for the
// route to read `want`, then sends `bytes` through a tunnel to the echo and
// checks them. Keeps the connection in scope.state[a.name].
async function connectAndEcho(scope, a) {
  const net = process.mainModule.require('node:net');
  const crypto = process.mainModule.require('node:crypto');
  process.env.TANDEM_RELAY = a.relay;
  if (a.p2p === false) process.env.TANDEM_P2P = '0';
  else delete process.env.TANDEM_P2P;
  const t0 = Date.now();
  const c = await scope.tandem.connectToRemote(a.productId, a.deviceId, a.token, a.serverKey, 20000);
  const connectedMs = Date.now() - t0;
  const firstRoute = c.route;
  const settleUntil = Date.now() + a.settle;
  while (c.route !== a.want && Date.now() < settleUntil) await new Promise((r) => setTimeout(r, 20));
  const route = c.route;
  const routeMs = Date.now() - t0 - connectedMs;
  await c.openTcpTunnel('echo', 0);
  scope.state[a.name] = c;
  const echo = await scope.echo(net, crypto, c.tcpPort, a.bytes);
  return { connectedMs, firstRoute, route, routeMs, fingerprint: c.deviceFingerprint, echo, routeAfter: c.route };
}

// In the client: `total` random bytes up through `port` and back, hashed both ways.
function echo(net, crypto, port, total) {
  return new Promise((resolve, reject) => {
    const sent = crypto.createHash('sha256');
    const got = crypto.createHash('sha256');
    let bytes = 0;
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('error', reject);
    s.on('data', (d) => { got.update(d); bytes += d.length; });
    s.on('end', () => resolve({ same: sent.digest('hex') === got.digest('hex'), bytes }));
    s.once('connect', async () => {
      for (let n = 0; n < total; n += 1 << 20) {
        const block = crypto.randomBytes(Math.min(1 << 20, total - n));
        sent.update(block);
        if (!s.write(block)) await new Promise((r) => s.once('drain', r));
      }
      s.end();
    });
  });
}

describe('remote connections that go direct', { skip }, () => {
  let internet;
  let relay;
  let relayHost;
  let tmp;
  const keys = {};
  const relayBytes = () => {
    const c = internet.counters(relayHost);
    return c.rxBytes + c.txBytes;
  };

  // One pair: a device behind `deviceKind`, a client behind `clientKind`
  // ('public': straight on the WAN).
  async function pair(name, clientKind, deviceKind, { deviceArgs = [] } = {}) {
    const place = (who, kind) => (kind === 'public'
      ? { host: internet.addPublic(`${name}${who}`), home: null }
      : (() => { const home = internet.addHome(`${name}${who}`, kind); return { host: home.host, home }; })());
    const d = place('d', deviceKind);
    const c = place('c', clientKind);
    const echoService = await startEcho(d.host.ns);
    const device = await startDevice(['--product-id', PRODUCT, '--device-id', name, '--key', keys[name].file,
      '--listen', `${d.host.address}:5592`, '--no-mdns', '--relay', `${relayHost.address}:5593`, '--token', TOKEN,
      '--service', `echo=127.0.0.1:${echoService.port}`, ...deviceArgs], { netns: d.host.ns });
    await kit.waitFor(() => /attached to/.test(device.stderr), `${name} attached`);
    const client = await internet.startClient(c.host);
    await client.define('echo', echo);
    return { name, device, client, deviceHome: d.home, clientHome: c.home, deviceHost: d.host, echoService };
  }

  function ask(p, extra = {}) {
    return p.client.run(connectAndEcho, {
      name: p.name, relay: `${relayHost.address}:5593`, productId: PRODUCT, deviceId: p.name, token: TOKEN,
      serverKey: SERVER_KEY, want: DIRECT, settle: 3000, bytes: 4 * MIB, ...extra,
    });
  }

  const NAMES = ['cc', 'cf', 'ff', 'pc', 'ss', 'sc', 'np', 'cp', 'fb', 'rk'];
  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-p2p-'));
    for (const n of NAMES) keys[n] = kit.deviceKey(tmp, n);
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: NAMES.map((n) => ({ productId: PRODUCT, deviceId: n, fingerprint: keys[n].fingerprint })),
    }), { mode: 0o600 });
    internet = createInternet();
    relayHost = internet.addPublic('relay');
    relay = await startRelay(['--config', config, '--listen', `${relayHost.address}:5593`, '--threads', '2'],
      { netns: relayHost.ns });
  });
  after(async () => {
    if (relay) await relay.stop();
    if (internet) await internet.close();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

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
      const p = await pair(k.name, k.client, k.device);
      const before = relayBytes();
      const r = await ask(p, { want: k.direct ? DIRECT : '-', settle: k.direct ? 3000 : 4000 });
      const onRelay = relayBytes() - before;
      // The application has its connection as soon as the relay route is up.
      assert.equal(r.firstRoute, RELAYED);
      assert.equal(r.route, k.direct ? DIRECT : RELAYED);
      assert.equal(r.fingerprint, keys[k.name].fingerprint);
      assert.deepEqual(r.echo, { same: true, bytes: 4 * MIB });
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
    const np = await pair('np', 'cone', 'cone', { deviceArgs: ['--no-p2p'] });
    const r1 = await ask(np, { want: '-', settle: 1500, bytes: MIB });
    assert.equal(r1.route, RELAYED);
    assert.deepEqual(r1.echo, { same: true, bytes: MIB });
    const cp = await pair('cp', 'cone', 'cone');
    const r2 = await ask(cp, { want: '-', settle: 1500, bytes: MIB, p2p: false });
    assert.equal(r2.route, RELAYED);
    assert.deepEqual(r2.echo, { same: true, bytes: MIB });
    for (const p of [np, cp]) assert.doesNotMatch(p.device.stderr, /\(p2p\)/);
  });

  test('a direct path that breaks: back on the relay, and new streams work', async () => {
    const p = await pair('fb', 'cone', 'cone');
    const r = await ask(p, { bytes: MIB });
    assert.equal(r.route, DIRECT);
    // The client's router drops everything to and from the device's router now.
    internet.dropBetween(p.clientHome, p.deviceHome.router.wanAddress);
    const back = await p.client.run(async (scope, a) => {
      const net = process.mainModule.require('node:net');
      const crypto = process.mainModule.require('node:crypto');
      const c = scope.state[a.name];
      const t0 = Date.now();
      while (c.route !== a.relayed && Date.now() - t0 < 15000) await new Promise((res) => setTimeout(res, 20));
      const route = c.route;
      const echoed = await scope.echo(net, crypto, c.tcpPort, 1 << 20);
      return { route, echoed, after: c.route };
    }, { name: p.name, relayed: RELAYED });
    assert.equal(back.route, RELAYED);
    assert.deepEqual(back.echoed, { same: true, bytes: MIB });
    assert.equal(back.after, RELAYED);
  });

  // Last: it kills the relay.
  test('a relay that dies after the move costs the direct connection nothing', async () => {
    const p = await pair('rk', 'cone', 'cone');
    const r = await ask(p, { bytes: MIB });
    assert.equal(r.route, DIRECT);
    relay.proc.kill('SIGKILL');
    await relay.exited;
    relay = null;
    const after = await p.client.run(async (scope, a) => {
      const net = process.mainModule.require('node:net');
      const crypto = process.mainModule.require('node:crypto');
      const c = scope.state[a.name];
      const echoed = await scope.echo(net, crypto, c.tcpPort, 4 << 20);
      return { echoed, route: c.route };
    }, { name: p.name });
    assert.deepEqual(after.echoed, { same: true, bytes: 4 * MIB });
    assert.equal(after.route, DIRECT);
  });
});
