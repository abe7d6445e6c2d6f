'use strict';
// What the tests and the benchmark of remote connections that go direct
// share: the internet in namespaces (./internet.js) with a relay on the WAN,
// pairs of a device and a client behind routers of given kinds, an echo
// service on each device's host, and the functions the clients run.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createInternet } = require('./internet');
const { startDevice, startRelay } = require('./processes');
const kit = require('./relay-kit');

const PRODUCT = 'p2p-p';
const SERVER_KEY = 'p2p-test-SERVERKEY-0123456789';
const TOKEN = 'p2p-test-TOKEN-0123456789abcdef';
const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
const RELAYED = 'relay connection';
const ECHO = path.join(__dirname, 'echo.js');

// An echo service on 127.0.0.1 of a namespace; resolves with its port.
function startEcho(ns) {
  const source = "const s=require('net').createServer((c)=>c.pipe(c));s.listen(0,'127.0.0.1',()=>console.log(s.address().port));";
  const proc = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e', source], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    proc.stdout.once('data', (d) => resolve({ proc, port: Number(String(d).trim()) }));
    proc.once('exit', (code) => reject(new Error(`echo exited (${code})`)));
  });
}

// In a client: `total` random bytes up through the tunnel at `port` and back
// (with ./echo.js, which the client loads by its path).
async function echo(echoModule, port, total) {
  const { echoThrough } = process.mainModule.require(echoModule);
  const r = await echoThrough(port, total);
  return { same: r.sent === r.got, bytes: r.bytes };
}

// In a client: connects through the relay and waits up to `settle` ms for
// the route to read `want` (the connection resolves relayed; it may go direct
// behind it); with `bytes`, echoes them through a tunnel. Keeps the
// connection in scope.state[name] unless `close`.
async function connectRemote(scope, a) {
  process.env.TANDEM_RELAY = a.relay;
  if (a.p2p === false) process.env.TANDEM_P2P = '0';
  else delete process.env.TANDEM_P2P;
  const now = () => performance.now();
  const t0 = now();
  const c = await scope.tandem.connectToRemote(a.productId, a.deviceId, a.token, a.serverKey, 20000);
  const connectedMs = now() - t0;
  const firstRoute = c.route;
  const settleUntil = now() + a.settle;
  while (c.route !== a.want && now() < settleUntil) await new Promise((r) => setTimeout(r, 1));
  const route = c.route;
  const routeMs = now() - t0 - connectedMs;
  let echoed = null;
  if (a.bytes) {
    await c.openTcpTunnel('echo', 0);
    echoed = await scope.echo(a.echoModule, c.tcpPort, a.bytes);
  }
  const fingerprint = c.deviceFingerprint;
  if (a.close) await c.close();
  else scope.state[a.name] = c;
  return { connectedMs, firstRoute, route, routeMs, fingerprint, echoed };
}

// In a client: echoes through the tunnel of the connection kept under `name`,
// after waiting up to `settle` ms for its route to read `want` (if given).
async function echoAgain(scope, a) {
  const c = scope.state[a.name];
  const t0 = Date.now();
  while (a.want && c.route !== a.want && Date.now() - t0 < a.settle) await new Promise((r) => setTimeout(r, 5));
  const waitedMs = Date.now() - t0;
  const route = c.route;
  const echoed = await scope.echo(a.echoModule, c.tcpPort, a.bytes);
  return { route, waitedMs, echoed, after: c.route };
}

// A relay on the WAN of a new internet, which lists the devices `names`.
class P2pWorld {
  static async create(names) {
    const w = new P2pWorld();
    w.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-p2p-'));
    for (const n of names) w.keys[n] = kit.deviceKey(w.tmp, n);
    const config = path.join(w.tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: names.map((n) => ({ productId: PRODUCT, deviceId: n, fingerprint: w.keys[n].fingerprint })),
    }), { mode: 0o600 });
    w.internet = createInternet();
    try {
      w.relayHost = w.internet.addPublic('relay');
      w.relay = await startRelay(['--config', config, '--listen', `${w.relayHost.address}:5593`, '--threads', '2'],
        { netns: w.relayHost.ns });
    } catch (e) {
      await w.close();
      throw e;
    }
    return w;
  }

  constructor() {
    this.keys = {};
    this.pairs = [];
  }

  get relayAddress() { return `${this.relayHost.address}:5593`; }

  // Bytes in and out of the relay host's interface so far.
  relayBytes() {
    const c = this.internet.counters(this.relayHost);
    return c.rxBytes + c.txBytes;
  }

  // A device `name` behind a `deviceKind` router and a client behind a
  // `clientKind` one ('public': straight on the WAN), the device attached;
  // with `resetUnsolicited`, routers that reset unsolicited SYNs.
  async pair(name, clientKind, deviceKind, { deviceArgs = [], resetUnsolicited = false } = {}) {
    const place = (who, kind) => {
      if (kind === 'public') return { host: this.internet.addPublic(`${name}${who}`), home: null };
      const home = this.internet.addHome(`${name}${who}`, kind, { resetUnsolicited });
      return { host: home.host, home };
    };
    const d = place('d', deviceKind);
    const c = place('c', clientKind);
    const echoService = await startEcho(d.host.ns);
    const device = await startDevice(['--product-id', PRODUCT, '--device-id', name, '--key', this.keys[name].file,
      '--listen', `${d.host.address}:5592`, '--no-mdns', '--relay', this.relayAddress, '--token', TOKEN,
      '--service', `echo=127.0.0.1:${echoService.port}`, ...deviceArgs], { netns: d.host.ns });
    try {
      await kit.waitFor(() => /attached to/.test(device.stderr), `${name} attached`);
    } catch (e) {
      e.message += `; the device said: ${device.stderr}`;
      throw e;
    }
    const client = await this.internet.startClient(c.host);
    await client.define('echo', echo);
    const p = { name, device, client, deviceHome: d.home, clientHome: c.home, deviceHost: d.host, clientHost: c.host };
    p.connect = (extra = {}) => client.run(connectRemote, {
      name, relay: this.relayAddress, productId: PRODUCT, deviceId: name, token: TOKEN, serverKey: SERVER_KEY,
      want: DIRECT, settle: 3000, echoModule: ECHO, ...extra,
    });
    p.echoAgain = (extra) => client.run(echoAgain, { name, echoModule: ECHO, ...extra });
    this.pairs.push(p);
    return p;
  }

  async killRelay() {
    this.relay.proc.kill('SIGKILL');
    await this.relay.exited;
    this.relay = null;
  }

  async close() {
    if (this.relay) await this.relay.stop();
    this.relay = null;
    if (this.internet) await this.internet.close();
    this.internet = null;
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true });
    this.tmp = null;
  }
}

module.exports = { P2pWorld, DIRECT, RELAYED, PRODUCT, TOKEN, SERVER_KEY };
