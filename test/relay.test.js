'use strict';
// The remote route end to end: real tandem-relay and tandem-device processes
// on loopback, the addon as the client, TANDEM_RELAY naming the relay.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { describe, test, before, after } = require('node:test');
const { deviceMulticastSkip, startDevice, startRelay } = require('./helpers/processes');
const kit = require('./helpers/relay-kit');
const { listen, echoThrough, waitFor, rejection, notConnectedWith } = kit;
const { inNamespace } = require('../scripts/netns');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const PRODUCT = 'relay-p';
const SERVER_KEY = 'relay-test-SERVERKEY-0123456789';
const OLD_SERVER_KEY = 'relay-test-OLDKEY-9876543210';
const TOKEN = 'relay-test-TOKEN-abcdef';
const RELAY = '127.0.0.70:5593';
const RESTART_RELAY = '127.0.0.72:5593';
const NO_RELAY = '127.0.0.79:5593';  // nothing listens there
const CONNECT_MS = 30000;

const TEXT = {
  SERVER_KEY_REJECTED: 'The relay rejected the server key',
  TOKEN_REJECTED: 'The device rejected the server connect token',
  DEVICE_NOT_ATTACHED: 'The device is not attached to the relay',
  RELAY_UNREACHABLE: 'The relay could not be reached',
  NO_RELAY_CONFIGURED: 'No relay is configured (set TANDEM_RELAY)',
  CHANNEL_DISABLED: 'The channel is disabled by the options',
};
const RELAY_ROUTE = 'relay connection';
const DIRECT_ROUTE = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-relay-test-'));

const deviceKey = (name) => kit.deviceKey(tmp, name);

function writeConfig(name, devices) {
  const file = path.join(tmp, `${name}.json`);
  fs.writeFileSync(file, JSON.stringify({
    products: [{ productId: PRODUCT, serverKeys: [OLD_SERVER_KEY, SERVER_KEY] }],
    devices: devices.map(([deviceId, fingerprint]) => ({ productId: PRODUCT, deviceId, fingerprint })),
    limits: { spliceTimeoutMs: 3000 },
  }), { mode: 0o600 });
  return file;
}

function get(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.setTimeout(15000, () => req.destroy(new Error('GET timed out')));
  });
}

const attached = (relay, deviceId) => waitFor(
  () => relay.stderr.includes(`device ${PRODUCT}/${deviceId} attached`), `${deviceId} to attach`);

function relayed(deviceId, { token = TOKEN, key = SERVER_KEY, relay = RELAY } = {}) {
  process.env.TANDEM_RELAY = relay;
  return tandem.connectToRemote(PRODUCT, deviceId, token, key, CONNECT_MS);
}

describe('the relay route', () => {
  const started = [];
  let web, echo, webPort, echoPort, relay, devA;
  const keys = {
    a: deviceKey('dev-a'),
    y: deviceKey('dev-y'),
    restart: deviceKey('dev-r'),
    lan: deviceKey('dev-lan'),
  };
  const PAGE = '<!doctype html><p>through the relay</p>';
  // A device written here, to see what the relay says to each version.
  const handMade = require('./helpers/fake-device').credentials();
  const handMadeFingerprint = crypto.createHash('sha256')
    .update(crypto.createPublicKey(handMade.cert).export({ type: 'spki', format: 'der' })).digest('hex');

  async function device(deviceId, key, listen, extra = []) {
    const d = await startDevice(['--product-id', PRODUCT, '--device-id', deviceId, '--key', key.file,
      '--listen', `${listen}:5592`, '--token', TOKEN,
      '--service', `http=127.0.0.1:${webPort}`, '--service', `echo=127.0.0.1:${echoPort}`, ...extra]);
    started.push(d);
    return d;
  }

  before(async () => {
    web = http.createServer((req, res) => res.end(PAGE));
    echo = net.createServer((s) => s.pipe(s));
    webPort = await listen(web);
    echoPort = await listen(echo);
    const config = writeConfig('main', [
      ['dev-a', keys.a.fingerprint],
      ['dev-absent', deviceKey('dev-absent').fingerprint],
      ['dev-y', deviceKey('someone-else').fingerprint],  // listed, with another key than dev-y has
      ['dev-lan', keys.lan.fingerprint],
      ['dev-hand', handMadeFingerprint],
    ]);
    relay = await startRelay(['--config', config, '--listen', RELAY]);
    started.push(relay);
    devA = await device('dev-a', keys.a, '127.0.0.71', ['--no-mdns', '--relay', RELAY]);
    await attached(relay, 'dev-a');
  });

  after(async () => {
    delete process.env.TANDEM_RELAY;
    await Promise.all(started.map((p) => p.stop()));
    web.close();
    echo.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('a remote connect reaches the device itself, and tunnels work through it', async () => {
    const c = await relayed('dev-a');
    try {
      assert.equal(c.route, RELAY_ROUTE);
      assert.equal(c.deviceFingerprint, keys.a.fingerprint);
      assert.equal(c.deviceFingerprint, devA.info.fingerprint);
      assert.notEqual(c.deviceFingerprint, relay.info.fingerprint);

      const port = await c.openTcpTunnel('http', 0);
      assert.deepEqual(await get(port), { status: 200, body: PAGE });
      await c.closeTcpTunnel();

      const echoPortLocal = await c.openTcpTunnel('echo', 0);
      const total = 24 * 1024 * 1024 + 5;
      const r = await echoThrough(echoPortLocal, total);
      assert.equal(r.bytes, total);
      assert.equal(r.got, r.sent);
    } finally {
      await c.close();
    }
    // close resolves once the connection is unusable; the goaway and the peer's end follow.
    await waitFor(() => /splice ended \(\d+ bytes to the device/.test(relay.stderr), 'the relay to log the end of the splice');
  });

  test('each refusal names its cause in the remote status', async () => {
    const cases = [
      ['the wrong server key', () => relayed('dev-a', { key: 'not-the-server-key' }), TEXT.SERVER_KEY_REJECTED],
      ['the wrong token', () => relayed('dev-a', { token: 'not-the-token' }), TEXT.TOKEN_REJECTED],
      ['a device that is not attached', () => relayed('dev-absent'), TEXT.DEVICE_NOT_ATTACHED],
      // TANDEM_RELAY is read at each connect: this one goes where nothing listens.
      ['a relay that is down', () => relayed('dev-a', { relay: NO_RELAY }), TEXT.RELAY_UNREACHABLE],
      ['no relay named', () => relayed('dev-a', { relay: '' }), TEXT.NO_RELAY_CONFIGURED],
    ];
    for (const [what, connect, text] of cases) {
      assert.match(await rejection(connect()), notConnectedWith(text), what);
    }
    // An older key of the product is still accepted.
    const c = await relayed('dev-a', { key: OLD_SERVER_KEY });
    assert.equal(c.route, RELAY_ROUTE);
    await c.close();
  });

  test('a device hears each client\'s address and may hold a spare; a peer offering only an older version is not served', async () => {
    const [host, port] = RELAY.split(':');
    const attach = (alpn) => kit.relayByHand({ host, port: Number(port), alpn, credentials: handMade,
      first: { type: 'attach', productId: PRODUCT, deviceId: 'dev-hand' } });
    // A client that waits for dev-hand; its end does not matter here.
    const client = () => relayed('dev-hand').then((c) => c.close(), () => {});
    for (const alpn of [['tandem-relay/2'], ['tandem-relay/1'], []]) {
      await assert.rejects(attach(alpn), /closed/, `offering ${alpn.join(', ') || 'no protocol'}`);
    }
    {
      const a = await attach(['tandem-relay/3', 'tandem-relay/2']);
      try {
        assert.equal(a.alpn, 'tandem-relay/3');
        const ok = await a.next();
        // The relay also says where it sees the connection come from.
        assert.match(ok.observed, /^127\.0\.0\.1:\d+$/);
        assert.deepEqual({ ...ok, observed: undefined }, { type: 'ok', observed: undefined });
        const waiting = client();
        const open = await a.next();
        assert.equal(open.type, 'open');
        assert.deepEqual(Object.keys(open).sort(), ['client', 'splice', 'type']);
        assert.equal(open.client, '127.0.0.1');
        a.close();
        await waiting;
      } finally {
        a.close();
      }
    }
    // Version 3: a spare is taken by the next client, with no "open" on the attachment.
    const a = await attach(['tandem-relay/3']);
    try {
      assert.equal((await a.next()).type, 'ok');
      const spare = await kit.relayByHand({ host, port: Number(port), alpn: ['tandem-relay/3'], credentials: handMade,
        first: { type: 'standby', productId: PRODUCT, deviceId: 'dev-hand' } });
      await new Promise((r) => setTimeout(r, 100));  // the relay holds it once it has read "standby"
      const waiting = client();
      const taken = await spare.next();
      assert.match(taken.observed, /^127\.0\.0\.1:\d+$/);
      // The splice id, for a decline.
      assert.match(taken.splice, /^[0-9a-f]{32}$/);
      assert.deepEqual({ ...taken, observed: undefined, splice: undefined }, { type: 'ok', client: '127.0.0.1', observed: undefined, splice: undefined });
      spare.close();
      await waiting;
      const late = await Promise.race([a.next(), new Promise((r) => setTimeout(() => r('nothing'), 200))]);
      assert.equal(late, 'nothing');
      // A spare for a device not attached there is refused.
      a.close();
      await waitFor(() => relay.stderr.includes(`device ${PRODUCT}/dev-hand detached`), 'dev-hand to detach');
      const orphan = await kit.relayByHand({ host, port: Number(port), alpn: ['tandem-relay/3'], credentials: handMade,
        first: { type: 'standby', productId: PRODUCT, deviceId: 'dev-hand' } });
      assert.deepEqual(await orphan.next(), { type: 'refused', reason: 'device-not-attached' });
      orphan.close();
    } finally {
      a.close();
    }
  });

  test('a server-key proof is bound to the TLS connection, not to the nonce', async () => {
    const { proofFor } = require('./helpers/attacks');
    const [host, port] = RELAY.split(':');
    const exporter = (socket) => socket.exportKeyingMaterial(32, 'EXPORTER-tandem-relay-connect').toString('hex');
    const cases = [
      ['bound to the exporter', ['tandem-relay/3'], (nonce, s) => exporter(s), 'device-not-attached'],
      ['bound to the nonce', ['tandem-relay/3'], (nonce) => nonce, 'server-key-rejected'],
    ];
    for (const [what, alpn, binding, reason] of cases) {
      const c = await kit.relayByHand({ host, port: Number(port), alpn, credentials: {},
        first: (nonce, s) => ({ type: 'connect', productId: PRODUCT, deviceId: 'dev-absent',
          proof: proofFor(SERVER_KEY, binding(nonce, s), PRODUCT, 'dev-absent') }) });
      assert.deepEqual(await c.next(), { type: 'refused', reason }, what);
      c.close();
    }
  });

  test('devices not listed, or listed with another fingerprint, cannot attach', async () => {
    const x = await device('dev-x', deviceKey('dev-x'), '127.0.0.75', ['--no-mdns', '--relay', RELAY]);
    const y = await device('dev-y', keys.y, '127.0.0.76', ['--no-mdns', '--relay', RELAY]);
    await waitFor(() => relay.stderr.includes(`refused the attachment of ${PRODUCT}/dev-x`) &&
      relay.stderr.includes('device not listed'), 'the refusal of dev-x');
    await waitFor(() => relay.stderr.includes(`refused the attachment of ${PRODUCT}/dev-y`) &&
      relay.stderr.includes(`fingerprint mismatch (it presented ${keys.y.fingerprint})`), 'the refusal of dev-y');
    await waitFor(() => x.stderr.includes('refused the attachment: not-listed'), 'dev-x to hear why');
    await waitFor(() => y.stderr.includes('refused the attachment: fingerprint-mismatch'), 'dev-y to hear why');
    for (const id of ['dev-x', 'dev-y']) {
      assert.match(await rejection(relayed(id)), notConnectedWith(TEXT.DEVICE_NOT_ATTACHED), id);
    }
    await Promise.all([x.stop(), y.stop()]);
  });

  const needsNamespace = !inNamespace() && 'a local lookup sends mDNS: run inside the private network namespace (npm test)';

  test('autoroute takes the relay only when remoteEnabled', { skip: needsNamespace }, async () => {
    process.env.TANDEM_RELAY = RELAY;
    // dev-a does not announce: the relay is its only route.
    const refused = await rejection(tandem.connectAutoroute(PRODUCT, 'dev-a', TOKEN, SERVER_KEY, false, CONNECT_MS));
    assert.match(refused, notConnectedWith(TEXT.CHANNEL_DISABLED));  // the relay was not asked
    const viaRelay = await tandem.connectAutoroute(PRODUCT, 'dev-a', TOKEN, SERVER_KEY, true, CONNECT_MS);
    assert.equal(viaRelay.route, RELAY_ROUTE);
    assert.equal(viaRelay.deviceFingerprint, keys.a.fingerprint);
    await viaRelay.close();
  });

  // A relay success answers in milliseconds; the LAN lookup takes longer, so
  // the connector holds the relay back while the lookup runs.
  test('autoroute prefers the LAN when the device is on the LAN and on the relay', {
    skip: needsNamespace || deviceMulticastSkip,
  }, async () => {
    process.env.TANDEM_RELAY = RELAY;
    const lan = await device('dev-lan', keys.lan, '127.0.0.73', ['--relay', RELAY]);
    try {
      await attached(relay, 'dev-lan');
      const both = await tandem.connectAutoroute(PRODUCT, 'dev-lan', TOKEN, SERVER_KEY, true, CONNECT_MS);
      try {
        assert.equal(both.deviceFingerprint, keys.lan.fingerprint);
        assert.equal(both.route, DIRECT_ROUTE);
      } finally {
        await both.close();
      }
    } finally {
      await lan.stop();
    }
  });

  test('after a relay restart the device attaches again; open relayed connections end', async () => {
    const relayKey = path.join(tmp, 'relay.key');
    const config = writeConfig('restart', [['dev-r', keys.restart.fingerprint]]);
    const first = await startRelay(['--config', config, '--listen', RESTART_RELAY, '--key', relayKey]);
    started.push(first);
    assert.equal(fs.statSync(relayKey).mode & 0o777, 0o600);
    await device('dev-r', keys.restart, '127.0.0.74', ['--no-mdns', '--relay', RESTART_RELAY]);
    await attached(first, 'dev-r');

    // A client in its own process, so that its "Connection closed" line can be read.
    const client = spawn(process.execPath, ['-e', `
      const tandem = require(${JSON.stringify(root)});
      (async () => {
        const c = await tandem.connectToRemote(${JSON.stringify(PRODUCT)}, 'dev-r', ${JSON.stringify(TOKEN)},
          ${JSON.stringify(SERVER_KEY)}, ${CONNECT_MS});
        await c.openTcpTunnel('http', 0);
        console.log(JSON.stringify({ event: 'connected', route: c.route }));
        while (c.route !== 'not connected') await new Promise((r) => setTimeout(r, 20));
        console.log(JSON.stringify({ event: 'ended', route: c.route }));
        await c.close();
      })().catch((e) => { console.log(JSON.stringify({ event: 'error', message: e.message })); process.exit(1); });
    `], { env: { ...process.env, TANDEM_RELAY: RESTART_RELAY }, stdio: ['ignore', 'pipe', 'pipe'] });
    let clientErr = '';
    client.stderr.on('data', (d) => { clientErr += d; });
    const events = [];
    readline.createInterface({ input: client.stdout }).on('line', (l) => events.push(JSON.parse(l)));
    const clientExit = new Promise((r) => client.on('exit', r));
    try {
      await waitFor(() => events.length > 0, 'the client to connect', CONNECT_MS);
      assert.deepEqual(events[0], { event: 'connected', route: RELAY_ROUTE });
      await first.stop();
      await waitFor(() => events.length > 1, 'the relayed connection to end');
      assert.deepEqual(events[1], { event: 'ended', route: 'not connected' });
      assert.equal(await clientExit, 0);
      assert.match(clientErr, /Connection closed/);
    } finally {
      client.kill('SIGKILL');
    }

    const second = await startRelay(['--config', config, '--listen', RESTART_RELAY, '--key', relayKey]);
    started.push(second);
    assert.equal(second.info.fingerprint, first.info.fingerprint);  // the same key file
    await attached(second, 'dev-r');
    const c = await relayed('dev-r', { relay: RESTART_RELAY });
    assert.equal(c.route, RELAY_ROUTE);
    assert.equal(c.deviceFingerprint, keys.restart.fingerprint);
    await c.close();
  });

  test('SIGHUP reloads the configuration: a device listed later attaches, an unlisted one is cut, a broken file changes nothing', async () => {
    const RELOAD_RELAY = '127.0.0.78:5593';
    const key = deviceKey('dev-h');
    const file = writeConfig('reload', []);
    const r = await startRelay(['--config', file, '--listen', RELOAD_RELAY]);
    started.push(r);
    await device('dev-h', key, '127.0.0.69', ['--no-mdns', '--relay', RELOAD_RELAY]);
    await waitFor(() => r.stderr.includes(`refused the attachment of ${PRODUCT}/dev-h`), 'the first refusal');

    writeConfig('reload', [['dev-h', key.fingerprint]]);
    r.proc.kill('SIGHUP');
    await waitFor(() => r.stderr.includes('configuration reloaded: 1 products and 1 devices'), 'the reload');
    await attached(r, 'dev-h');
    let c = await relayed('dev-h', { relay: RELOAD_RELAY });
    assert.equal(c.deviceFingerprint, key.fingerprint);

    // A file that does not load is reported and the configuration in use stays.
    fs.writeFileSync(file, '{"products": [');
    r.proc.kill('SIGHUP');
    await waitFor(() => r.stderr.includes('configuration not reloaded, the previous one stays'), 'the failed reload');
    assert.equal(c.route, RELAY_ROUTE, 'the open connection goes on');
    await c.close();
    c = await relayed('dev-h', { relay: RELOAD_RELAY });
    await c.close();

    writeConfig('reload', []);
    r.proc.kill('SIGHUP');
    await waitFor(() => r.stderr.includes(`device ${PRODUCT}/dev-h detached: no longer listed in the configuration`),
      'the attachment to end');
    assert.match(await rejection(relayed('dev-h', { relay: RELOAD_RELAY })), notConnectedWith(TEXT.DEVICE_NOT_ATTACHED));
    assert.equal(r.proc.exitCode, null, 'the relay still runs');
  });

  test('the documented example configuration is accepted; a broken one is refused clearly', async () => {
    // A copy: the relay reads only a configuration that other users cannot.
    const exampleFile = path.join(tmp, 'example.json');
    fs.copyFileSync(path.join(root, 'docs', 'relay.example.json'), exampleFile);
    fs.chmodSync(exampleFile, 0o600);
    const example = await startRelay(['--config', exampleFile, '--listen', '127.0.0.77:0']);
    started.push(example);
    assert.match(example.info.fingerprint, /^[0-9a-f]{64}$/);
    await example.stop();

    const broken = path.join(tmp, 'broken.json');
    fs.writeFileSync(broken, JSON.stringify({ products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'd', fingerprint: 'abc' }] }), { mode: 0o600 });
    await assert.rejects(startRelay(['--config', broken, '--listen', '127.0.0.77:0']),
      (e) => e.message.includes('devices[0].fingerprint') && !e.message.includes(SERVER_KEY));
  });

  test('no secret reaches a log', () => {
    for (const p of started) {
      for (const secret of [SERVER_KEY, OLD_SERVER_KEY, TOKEN, 'not-the-server-key', 'not-the-token']) {
        assert.equal(p.stderr.includes(secret), false, `${secret} in ${p.proc.spawnargs[0]}'s log`);
      }
    }
  });
});
