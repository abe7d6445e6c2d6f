'use strict';
// helpers.connect: events, error codes, streams and the worker-pool limit,
// against real tandem-device processes on loopback.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { once } = require('node:events');
const { startDevice } = require('./helpers/processes.js');
const { connect, DeviceConnection, TandemError } = require('../helpers.js');
const { LIBRARY_TEXTS, parseAddonMessage } = require('../lib/errors.js');

const root = path.resolve(__dirname, '..');
// The codes helpers.d.ts declares: every error of the helpers has one of them.
const DECLARED_CODES = new Set([...fs.readFileSync(path.join(root, 'helpers.d.ts'), 'utf8')
  .match(/export type TandemErrorCode =([^;]*);/)[1].matchAll(/'([A-Z_]+)'/g)].map((m) => m[1]));

// One error family: a TandemError (a TypeError for a bad argument) with a declared code.
function assertFamily(error, name) {
  assert.ok(DECLARED_CODES.has(error.code), `${name}: code ${error.code} is not in TandemErrorCode`);
  if (error.code === 'TANDEM_INVALID_ARGUMENT') assert.ok(error instanceof TypeError, `${name}: a TypeError`);
  else assert.ok(error instanceof TandemError, `${name}: ${error.name} is not a TandemError`);
}
const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
const NOTHING_THERE = '127.0.0.92'; // nothing listens on its port 5592
const SILENT = '127.0.0.93'; // accepts TCP and never answers

// Echoes; the device may reset its side when it goes.
const echoServer = () => net.createServer((s) => { s.on('error', () => {}); s.pipe(s); });

function listen(server, host = '127.0.0.1', port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

test('every text of the library has its code, and the addon\'s three message forms are read', () => {
  const header = fs.readFileSync(path.join(root, 'libtandem', 'include', 'tandem_client.h'), 'utf8');
  const texts = [...header.matchAll(/X\(\w+, \d+, "((?:[^"\\]|\\.)*)"\)/g)].map((m) => JSON.parse(`"${m[1]}"`));
  assert.ok(texts.length > 30);
  assert.deepEqual(texts.filter((t) => !LIBRARY_TEXTS.has(t)), [], 'library texts without a helper code (lib/errors.js)');

  for (const [message, code, reason] of [
    ['Connect failed: The future is not resolved yet', 'TANDEM_TIMED_OUT', 'The future is not resolved yet'],
    ['Connect failed: The connection was refused', 'TANDEM_REFUSED', 'The connection was refused'],
    ['Not connected, local status: The connection was refused, remote status: The channel is disabled by the options\n',
      'TANDEM_REFUSED', 'The connection was refused'],
    ['Not connected, local status: Not found, remote status: The device rejected the server connect token\n',
      'TANDEM_TOKEN_REJECTED', 'The device rejected the server connect token'],
    ['Not connected, local status: The channel is disabled by the options, remote status: The relay rejected the server key\n',
      'TANDEM_SERVER_KEY_REJECTED', 'The relay rejected the server key'],
    ['Not connected, local status: Not found, remote status: The operation timed out\n', 'TANDEM_TIMED_OUT', 'The operation timed out'],
    ['Could not open a tunnel to the service web error: The device does not offer the service', 'TANDEM_UNKNOWN_SERVICE',
      'The device does not offer the service'],
    ['Could not open a tunnel to the service a error: b error: The local port is in use', 'TANDEM_PORT_IN_USE', 'The local port is in use'],
    ['Could not create Tandem context', 'TANDEM_ERROR', 'Could not create Tandem context'],
  ]) {
    const parsed = parseAddonMessage(message);
    assert.equal(parsed.code, code, message);
    assert.equal(parsed.reason, reason, message);
  }
});

test('every helper\'s failure has a code: bad arguments, the scanner\'s errors, a failed connect of connectPinned', async () => {
  const helpers = require('../helpers.js');
  const failing = (method, message) => ({
    startScan() { if (method === 'startScan') throw new Error(message); },
    stopScan() {},
    getScanResult() { if (method === 'getScanResult') throw new Error(message); return {}; },
  });
  const drain = async (iterable) => { for await (const _ of iterable) { /* nothing */ } };
  const watcherError = (scanner) => new Promise((resolve) => helpers.watchDevices({ scanner }).on('error', resolve));
  for (const [name, run, code, message] of [
    ['discover, a bad time limit', () => helpers.discover({ timeoutMs: -1 }), 'TANDEM_INVALID_ARGUMENT', /timeoutMs/],
    ['watchDevices, a bad signal', () => helpers.watchDevices({ signal: 1 }), 'TANDEM_INVALID_ARGUMENT', /AbortSignal/],
    ['watchRoute, no connection', () => helpers.watchRoute(null), 'TANDEM_INVALID_ARGUMENT', /connection/],
    ['connectPinned, a bad pin', () => helpers.connectPinned(async () => {}, [], 'ab'), 'TANDEM_INVALID_ARGUMENT', /64 hexadecimal/],
    ['connectPinned, a refused connect', () => helpers.connectPinned(async () => { throw new Error('Connect failed: The connection was refused'); },
      [], 'ab'.repeat(32)), 'TANDEM_REFUSED', /^Connect failed: The connection was refused$/],
    ['discover, a scan that cannot start', () => drain(helpers.discover({ scanner: failing('startScan', 'Could not create Tandem context'), timeoutMs: 50 })),
      'TANDEM_ERROR', /^Could not create Tandem context$/],
    ['discover, a result that cannot be read', () => drain(helpers.discover({ scanner: failing('getScanResult', 'Not connected'), timeoutMs: 50 })),
      'TANDEM_NOT_CONNECTED', /^Not connected$/],
    ['watchDevices, a scan that cannot start', () => helpers.watchDevices({ scanner: failing('startScan', 'Could not create Tandem context') }),
      'TANDEM_ERROR', /Could not create Tandem context/],
    ['watchDevices, a result that cannot be read', async () => { throw await watcherError(failing('getScanResult', 'Out of memory')); },
      'TANDEM_ERROR', /^Out of memory$/],
  ]) {
    let error = null;
    try {
      await run();
    } catch (e) {
      error = e;
    }
    assert.ok(error, `${name}: no error`);
    assert.equal(error.code, code, `${name}: ${error.message}`);
    assert.match(error.message, message, name);
    assertFamily(error, name);
  }
});

describe('connect against devices', () => {
  const ADDRESS = '127.0.0.91';
  let echo;
  let device;
  let silent;

  before(async () => {
    echo = echoServer();
    const port = await listen(echo);
    device = await startDevice(['--product-id', 'ch-p', '--device-id', 'ch-d', '--no-mdns', '--listen', ADDRESS,
      '--service', `echo=127.0.0.1:${port}`, '--service', `echo2=127.0.0.1:${port}`]);
    // Reads (so that it sees the client go) and never answers.
    silent = net.createServer((s) => s.resume());
    await listen(silent, SILENT, 5592);
  });
  after(async () => {
    if (device) await device.stop();
    echo.closeAllConnections?.();
    echo.close();
    silent.close();
  });

  test('resolves with a DeviceConnection; close() emits "close" with "closed", once', async () => {
    const c = await connect({ address: ADDRESS }, { timeoutMs: 10000, pin: device.info.fingerprint.toUpperCase() });
    assert.ok(c instanceof DeviceConnection);
    assert.equal(c.deviceFingerprint, device.info.fingerprint);
    assert.match(c.clientFingerprint, /^[0-9a-f]{64}$/);
    assert.equal(c.route, DIRECT);
    assert.equal(c.routeKind, 'direct');
    assert.equal(c.target, ADDRESS);
    const reasons = [];
    c.on('close', (r) => reasons.push(r));
    await Promise.all([c.close(), c.close()]);
    await c.close();
    assert.deepEqual(reasons, ['closed']);
    assert.equal(c.closed, true);
    assert.equal(c.routeKind, 'none');
    assert.equal(c.connection.route, 'not connected');
    await assert.rejects(c.openStream('echo'), { code: 'TANDEM_NOT_CONNECTED' });
  });

  // The device logs one "accepted" line per connection.
  const accepted = () => (device.stderr.match(/\): accepted, client/g) || []).length;

  test('many streams at once over one tunnel, each a Duplex with its own bytes; a second service at once gets a connection of its own', async () => {
    const before = accepted();
    const c = await connect({ address: ADDRESS });
    try {
      const streams = await Promise.all(Array.from({ length: 8 }, () => c.openStream('echo')));
      const port = c.tcpPort;
      assert.ok(port > 0);
      const payloads = streams.map(() => crypto.randomBytes(64 * 1024));
      const echoed = await Promise.all(streams.map((s, i) => new Promise((resolve, reject) => {
        const chunks = [];
        s.on('data', (d) => chunks.push(d));
        s.on('end', () => resolve(Buffer.concat(chunks)));
        s.on('error', reject);
        s.end(payloads[i]);
      })));
      echoed.forEach((b, i) => assert.ok(b.equals(payloads[i]), `stream ${i}`));
      assert.equal(c.tcpPort, port, 'one tunnel for all of them');
      assert.equal(accepted() - before, 1, 'one connection for one service');

      // Two services at once: the held stream to "echo" goes on working beside the new one to "echo2".
      const held = await c.openStream('echo');
      const [other, third] = await Promise.all([c.openStream('echo2'), c.openStream('echo2')]);
      for (const [s, text] of [[held, 'to echo'], [other, 'to echo2'], [third, 'echo2 again']]) {
        s.write(text);
        const [back] = await once(s, 'data');
        assert.equal(String(back), text);
      }
      assert.equal(c.tcpPort, port, 'the first tunnel stayed where it was');
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(accepted() - before, 2, 'one more connection, shared by both streams to the second service');
      const farther = await c.openTunnel('echo2');
      assert.notEqual(farther, port);
      held.destroy();
      other.destroy();
      third.destroy();
    } finally {
      await c.close();
    }
    // Both connections closed with the first.
    const until = Date.now() + 5000;
    while ((device.stderr.match(/closed \(The connection was closed: goaway from the peer/g) || []).length < accepted()) {
      assert.ok(Date.now() < until, `not every connection closed: ${device.stderr.slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  });

  test('a stream read to its end no longer holds the tunnel: another service right after it takes the same connection (50 rounds)', async () => {
    const before = accepted();
    const c = await connect({ address: ADDRESS });
    try {
      for (let round = 0; round < 50; round += 1) {
        const service = round % 2 ? 'echo2' : 'echo';
        const s = await c.openStream(service);
        s.end(`round ${round}`);
        let text = '';
        for await (const chunk of s) text += chunk;
        assert.equal(text, `round ${round}`);
      }
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(accepted() - before, 1, 'no further connection was needed');
    } finally {
      await c.close();
    }
  });

  test('each failure has its code; a timeout names the target and the limit', async () => {
    delete process.env.TANDEM_RELAY;
    const c = await connect({ address: ADDRESS });
    const busy = net.createServer();
    const taken = await listen(busy);
    try {
      for (const [name, run, code, message] of [
        ['nothing listens', () => connect({ address: NOTHING_THERE }), 'TANDEM_REFUSED', `connect to ${NOTHING_THERE}: The connection was refused`],
        ['a silent peer', () => connect({ address: SILENT }, { timeoutMs: 600 }), 'TANDEM_TIMED_OUT', `connect to ${SILENT} timed out after 600 ms`],
        ['a wrong pin', () => connect({ address: ADDRESS }, { pin: 'ab'.repeat(32) }), 'TANDEM_FINGERPRINT_MISMATCH', /^Device fingerprint mismatch/],
        ['no relay configured', () => connect({ productId: 'ch-p', deviceId: 'ch-d', serverConnectToken: 't'.repeat(16), serverKey: 'k'.repeat(16) }),
          'TANDEM_NO_RELAY', 'connect to relay:ch-p/ch-d: No relay is configured (set TANDEM_RELAY)'],
        ['an unknown service', () => c.openStream('nope'), 'TANDEM_UNKNOWN_SERVICE', 'tunnel to "nope": The device does not offer the service'],
        ['a port in use', () => c.openTunnel('echo', { port: taken }), 'TANDEM_PORT_IN_USE', 'tunnel to "echo": The local port is in use'],
        ['no target', () => connect({}), 'TANDEM_INVALID_ARGUMENT', /^connect: the target needs/],
        ['a bad time limit', () => connect({ address: ADDRESS }, { timeoutMs: -1 }), 'TANDEM_INVALID_ARGUMENT', /timeoutMs/],
        ['a bad pin', () => connect({ address: ADDRESS }, { pin: 'abc' }), 'TANDEM_INVALID_ARGUMENT', /pin/],
        ['a bad signal', () => connect({ address: ADDRESS }, { signal: {} }), 'TANDEM_INVALID_ARGUMENT', /AbortSignal/],
        ['an empty service', () => c.openStream(''), 'TANDEM_INVALID_ARGUMENT', /service/],
      ]) {
        await assert.rejects(run(), (e) => {
          assert.equal(e.code, code, `${name}: ${e.message}`);
          assertFamily(e, name);
          if (typeof message === 'string') assert.equal(e.message, message, name);
          else assert.match(e.message, message, name);
          return true;
        }, name);
      }
    } finally {
      busy.close();
      await c.close();
    }
  });

  test('an abort rejects at once, queued or connecting, with its reason as cause and in the message', async () => {
    const { AbortError } = require('../helpers.js');
    const gaveUp = new Error('user gave up');
    const abort = new AbortController();
    const t0 = Date.now();
    setTimeout(() => abort.abort(gaveUp), 100);
    for (const [name, signal, message, cause] of [
      ['a reason of the application', abort.signal, `connect to ${SILENT} was aborted: user gave up`, (c) => c === gaveUp],
      ['AbortSignal.timeout', AbortSignal.timeout(300), `connect to ${SILENT} was aborted: The operation was aborted due to timeout`,
        (c) => c.name === 'TimeoutError'],
      ['no reason given', AbortSignal.abort(), `connect to ${SILENT} was aborted: This operation was aborted`, (c) => c.name === 'AbortError'],
    ]) {
      await assert.rejects(connect({ address: SILENT }, { timeoutMs: 3000, signal }), (e) => {
        assert.ok(e instanceof AbortError, name);
        assertFamily(e, name);
        assert.equal(e.name, 'AbortError', name);
        assert.equal(e.code, 'ABORT_ERR', name);
        assert.equal(e.message, message, name);
        assert.ok(cause(e.cause), `${name}: cause ${e.cause}`);
        return true;
      }, name);
    }
    assert.ok(Date.now() - t0 < 2500, `took ${Date.now() - t0} ms`);
  });
});

test('"close" with "ended" when the device goes away; its streams end too', async () => {
  const echo = echoServer();
  const port = await listen(echo);
  const device = await startDevice(['--product-id', 'ch-p', '--device-id', 'ch-end', '--no-mdns', '--listen', '127.0.0.94',
    '--service', `echo=127.0.0.1:${port}`]);
  try {
    const c = await connect({ address: '127.0.0.94' }, { watchIntervalMs: 50 });
    const stream = await c.openStream('echo');
    // The device resets it (an "error" ECONNRESET), or the helper destroys it.
    stream.on('error', () => {});
    const streamClosed = new Promise((resolve) => stream.once('close', resolve));
    const events = [];
    c.on('route', (r) => events.push(['route', r]));
    const closed = new Promise((resolve) => c.on('close', (r) => { events.push(['close', r]); resolve(); }));
    await device.stop();
    let timer;
    await Promise.race([closed, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no "close" in 15 s')), 15000); })]);
    clearTimeout(timer);
    await streamClosed;
    assert.deepEqual(events, [['close', 'ended']]);
    assert.equal(c.closed, true);
    assert.equal(c.route, 'not connected');
    await c.close();
    assert.deepEqual(events, [['close', 'ended']], 'close() after the end emits nothing more');
  } finally {
    await device.stop();
    echo.close();
  }
});

// In a process of its own, with a pool of 4: four connects to a silent peer, then a file read.
test('the worker pool: helper connects leave threads for fs; the addon\'s own connects take them all', async () => {
  const script = `
    const fs = require('node:fs');
    const net = require('node:net');
    const tandem = require(${JSON.stringify(root)});
    const { connect } = require(${JSON.stringify(path.join(root, 'helpers.js'))});
    const LIMIT = 1500;
    const readMs = () => new Promise((resolve) => { const t = Date.now(); fs.readFile(__filename, () => resolve(Date.now() - t)); });
    (async () => {
      const silent = net.createServer((s) => s.resume());
      await new Promise((r) => silent.listen(5592, ${JSON.stringify('127.0.0.95')}, r));
      const helpers = Array.from({ length: 4 }, () => connect({ address: '127.0.0.95' }, { timeoutMs: LIMIT }).catch((e) => e.code));
      const viaHelpers = await readMs();
      const helperCodes = await Promise.all(helpers);
      const raw = Array.from({ length: 4 }, () => tandem.connectToDirectCandidate('127.0.0.95', LIMIT).catch(() => 'rejected'));
      const viaAddon = await readMs();
      await Promise.all(raw);
      silent.close();
      console.log(JSON.stringify({ viaHelpers, viaAddon, helperCodes }));
    })();
  `;
  const child = spawn(process.execPath, ['-e', script], { env: { ...process.env, UV_THREADPOOL_SIZE: '4' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const [code] = await once(child, 'exit');
  assert.equal(code, 0, stderr);
  const out = JSON.parse(stdout);
  assert.deepEqual(out.helperCodes, Array(4).fill('TANDEM_TIMED_OUT'));
  // The fault itself: with every thread in a connect, the read waits for the time limit.
  assert.ok(out.viaAddon >= 1000, `a read behind four addon connects took ${out.viaAddon} ms`);
  assert.ok(out.viaHelpers < out.viaAddon / 3, `a read behind four helper connects took ${out.viaHelpers} ms (addon: ${out.viaAddon} ms)`);
});
