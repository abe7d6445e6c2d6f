'use strict';
// The Node-API layer against the recording fake of the client library: the
// addon built against the fake, driven from JavaScript, the fake's log read
// back. Run by ctest, which says where both modules are.
const assert = require('node:assert/strict');
const test = require('node:test');
const { setImmediate: tick } = require('node:timers/promises');

const addon = require(process.env.TANDEM_FAKE_ADDON);
const fake = require(process.env.TANDEM_FAKE_CONTROL);

const EC = { OK: 0, INVALID_ARGUMENT: 3, NOT_CONNECTED: 11, NO_CHANNELS: 12, NOT_FOUND: 13, TIMED_OUT: 9, UNKNOWN_SERVICE: 24, NO_RELAY: 19 };
const DIRECT_TEXT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
const CONNECTED = 0, CLOSED = 1;

const callsTo = (name) => fake.calls().filter((c) => c[0] === name).map((c) => c.slice(1));
const names = (wanted) => fake.calls().map((c) => c[0]).filter((n) => wanted.includes(n));

function connected(yes = true) {
  fake.setDefaultResult('tandem_client_connection_get_type', yes ? EC.OK : EC.NOT_CONNECTED);
}

// Waits (bounded) until the fake has seen `name` called n times.
async function until(predicate, what) {
  for (let i = 0; i < 500; i++) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 2));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Every test leaves nothing misused and, once its objects are closed, nothing unfreed.
function clean() {
  fake.drainCallbacks();
  assert.deepEqual(fake.errors(), []);
  assert.deepEqual(fake.unfreed(), []);
}

test.beforeEach(() => {
  fake.reset();
  connected(true);
});

test('a connect resolves with an open TandemConnection of this environment', async () => {
  fake.setFingerprints('dev-fp', 'cli-fp');
  const c = await addon.connectToLocal('p', 'd');
  assert.ok(c instanceof addon.TandemConnection);
  assert.equal(c.deviceFingerprint, 'dev-fp');
  assert.equal(c.clientFingerprint, 'cli-fp');
  assert.equal(c.tcpPort, 0);
  fake.setConnectionType(1);
  assert.equal(c.route, DIRECT_TEXT);
  fake.setConnectionType(0);
  assert.equal(c.route, 'relay connection');
  connected(false);
  assert.equal(c.route, 'not connected', 'dropped');
  assert.equal(c.deviceFingerprint, 'dev-fp', 'dropped: still from the library');
  assert.equal(await c.close(), undefined);
  clean();
});

test('the time limit reaches the wait as checked: 5000, 2.9 as 2, null and 0 as none', async () => {
  const cases = [[[5000], 'timed', '5000'], [[2.9], 'timed', '2'], [[null], 'plain'], [[0], 'plain'], [[5000, 'x'], 'plain']];
  for (const [extra, kind, ms] of cases) {
    fake.reset();
    connected(true);
    const c = await addon.connectToLocal('p', 'd', ...extra);
    const timed = callsTo('tandem_client_future_timed_wait');
    if (kind === 'timed') {
      assert.deepEqual(timed.map((a) => a[1]), [ms], String(extra));
    } else {
      assert.equal(timed.length, 0, String(extra));
    }
    await c.close();
    clean();
  }
});

test('connect failures reject with an Error carrying the failure text', async () => {
  fake.scriptFuture('tandem_client_connection_connect', EC.NO_CHANNELS);
  fake.scriptResult('tandem_client_connection_get_local_channel_error_code', EC.NOT_FOUND);
  fake.scriptResult('tandem_client_connection_get_remote_channel_error_code', EC.NO_RELAY);
  await assert.rejects(addon.connectAutoroute('p', 'd', 't', 'k', true), (e) =>
    e.constructor === Error &&
    e.message === 'Not connected, local status: Not found, remote status: No relay is configured (set TANDEM_RELAY)\n');
  fake.scriptFuture('tandem_client_connection_connect', null);
  await assert.rejects(addon.connectToDirectCandidate('127.0.0.2', 1),
    { message: 'Connect failed: The future is not resolved yet' });
  fake.scriptResult('tandem_client_connection_set_server_key', EC.INVALID_ARGUMENT);
  await assert.rejects(addon.connectToRemote('p', 'd', 't', 'k'), { message: 'Invalid argument' });
  clean();
});

test('openTcpTunnel resolves with the port the library reports; tcpPort agrees', async () => {
  const c = await addon.connectToDirectCandidate('127.0.0.2');
  fake.setLocalPort(4321);
  assert.equal(await c.openTcpTunnel('svc'), 4321);
  assert.equal(c.tcpPort, 4321);
  for (const [asked, received] of [[8080, '8080'], [65536, '0'], [-1, '65535'], [8080.7, '8080']]) {
    await c.openTcpTunnel('web', asked);
    const open = callsTo('tandem_client_tcp_tunnel_open').at(-1);
    assert.deepEqual(open.slice(2), ['web', received], String(asked));
  }
  assert.equal(callsTo('tandem_client_tcp_tunnel_close').length, 0, 'a new open frees the old tunnel without a close');
  assert.equal(await c.closeTcpTunnel(), undefined);
  assert.equal(c.tcpPort, 0);
  await c.close();
  clean();
});

test('a refused service and a port the library will not tell reject with their texts', async () => {
  const c = await addon.connectToLocal('p', 'd');
  fake.scriptFuture('tandem_client_tcp_tunnel_open', EC.UNKNOWN_SERVICE);
  await assert.rejects(c.openTcpTunnel('ssh'),
    { message: 'Could not open a tunnel to the service ssh error: The device does not offer the service' });
  fake.scriptResult('tandem_client_tcp_tunnel_get_local_port', EC.NOT_CONNECTED);
  await assert.rejects(c.openTcpTunnel('ssh'), { message: 'Not connected' });
  await c.close();
  clean();
});

test('close closes the tunnel, then the connection, then releases the context; then Closed', async () => {
  const c = await addon.connectToLocal('p', 'd');
  await c.openTcpTunnel('svc');
  const start = fake.calls().length;
  assert.equal(await c.close(), undefined);
  const order = fake.calls().slice(start).map((x) => x[0]).filter((n) =>
    ['tandem_client_tcp_tunnel_close', 'tandem_client_connection_close', 'tandem_client_connection_free', 'tandem_client_free'].includes(n));
  assert.deepEqual(order, ['tandem_client_tcp_tunnel_close', 'tandem_client_connection_close', 'tandem_client_connection_free', 'tandem_client_free']);
  assert.equal(c.route, 'not connected');
  assert.equal(c.deviceFingerprint, '');
  assert.equal(c.clientFingerprint, '');
  assert.equal(c.tcpPort, 0);
  assert.equal(await c.close(), undefined);
  assert.equal(await c.closeTcpTunnel(), undefined);
  await assert.rejects(c.openTcpTunnel('svc'), { message: 'Could not open a tunnel to the service svc error: Not connected' });
  clean();
});

test('a failed close rejects with the library text and a later close tries again', async () => {
  const c = await addon.connectToLocal('p', 'd');
  fake.scriptFuture('tandem_client_connection_close', EC.TIMED_OUT);
  await assert.rejects(c.close(), { message: 'The operation timed out' });
  assert.equal(c.route, DIRECT_TEXT);
  await c.close();
  assert.equal(c.route, 'not connected');
  clean();
});

test('jobs of one object wait for each other; accessors answer meanwhile', async () => {
  const c = await addon.connectToLocal('p', 'd');
  fake.setLocalPort(7000);
  fake.scriptFuture('tandem_client_tcp_tunnel_open', null);
  const settled = [];
  const open = c.openTcpTunnel('svc').then((port) => settled.push(`open ${port}`));
  const close1 = c.close().then(() => settled.push('close 1'));
  const close2 = c.close().then(() => settled.push('close 2'));
  await until(() => fake.lastFutureOf('tandem_client_tcp_tunnel_open') !== '', 'the open');
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(callsTo('tandem_client_connection_close').length, 0, 'close started while the open runs');
  assert.equal(c.route, DIRECT_TEXT);
  assert.equal(c.deviceFingerprint, 'device-fingerprint');
  fake.resolve(fake.lastFutureOf('tandem_client_tcp_tunnel_open'), EC.OK);
  await Promise.all([open, close1, close2]);
  assert.deepEqual(settled, ['open 7000', 'close 1', 'close 2']);
  assert.equal(callsTo('tandem_client_connection_close').length, 1);
  clean();
});

test('an object dropped while its close runs stays alive until the close ends', async () => {
  let c = await addon.connectToLocal('p', 'd');
  fake.scriptFuture('tandem_client_connection_close', null);
  const closing = c.close();
  c = null;
  for (let i = 0; i < 5; i++) { global.gc(); await tick(); }
  await until(() => fake.lastFutureOf('tandem_client_connection_close') !== '', 'the close');
  fake.resolve(fake.lastFutureOf('tandem_client_connection_close'), EC.OK);
  assert.equal(await closing, undefined);
  for (let i = 0; i < 5; i++) { global.gc(); await tick(); }
  clean();
});

test('a collected open object closes its tunnel and connection', async () => {
  await (async () => {
    const c = await addon.connectToLocal('p', 'd');
    await c.openTcpTunnel('svc');
  })();
  await until(() => { global.gc(); return callsTo('tandem_client_free').length === 1; }, 'finalization');
  assert.deepEqual(names(['tandem_client_tcp_tunnel_close', 'tandem_client_connection_close', 'tandem_client_free']),
    ['tandem_client_tcp_tunnel_close', 'tandem_client_connection_close', 'tandem_client_free']);
  clean();
});

test('a failing close during finalization still releases everything, context last', async () => {
  await (async () => {
    await addon.connectToLocal('p', 'd');
  })();
  fake.scriptFuture('tandem_client_connection_close', EC.TIMED_OUT);
  await until(() => { global.gc(); return callsTo('tandem_client_free').length === 1; }, 'finalization');
  assert.deepEqual(names(['tandem_client_connection_free', 'tandem_client_free']),
    ['tandem_client_connection_free', 'tandem_client_free']);
  clean();
});

test('an object made with new calls nothing in the library', async () => {
  const c = new addon.TandemConnection();
  await c.close();
  await c.closeTcpTunnel();
  await assert.rejects(c.openTcpTunnel('svc'));
  assert.deepEqual(fake.calls(), []);
});

test('a connect in a worker thread makes an object of the worker\'s own class', async () => {
  const { Worker } = require('node:worker_threads');
  const code = `
    const { parentPort } = require('node:worker_threads');
    const addon = require(process.env.TANDEM_FAKE_ADDON);
    addon.connectToLocal('p', 'd').then(async (c) => {
      const own = c instanceof addon.TandemConnection;
      const route = c.route;
      await c.close();
      parentPort.postMessage({ own, route });
    }, (e) => parentPort.postMessage({ error: e.message }));`;
  const message = await new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true });
    let m;
    w.on('message', (x) => { m = x; });
    w.on('error', reject);
    w.on('exit', () => resolve(m));
  });
  assert.deepEqual(message, { own: true, route: DIRECT_TEXT });
  // This environment still makes objects of its own class.
  const c = await addon.connectToLocal('p', 'd');
  assert.ok(c instanceof addon.TandemConnection);
  await c.close();
  clean();
});

// Last: the scanner keeps its context after a stop, for the life of the process.
test('getScanResult defines one own entry per device id, "__proto__" included', async () => {
  addon.startScan();
  const deliver = (item) => {
    assert.ok(fake.waitForMdnsWaiter());
    fake.pushMdnsResult(item);
    assert.ok(fake.waitForMdnsWaiter());
  };
  deliver({ action: 0, deviceId: '__proto__', productId: 'p', txt: '{"device_name":"Sneaky"}' });
  deliver({ action: 0, deviceId: 'd', productId: 'a' });
  deliver({ action: 0, deviceId: 'd', productId: 'b', txt: '{"device_name":"B"}' });
  deliver({ action: 0, deviceId: 'constructor', productId: 'p' });
  const result = addon.getScanResult();
  assert.equal(Object.getPrototypeOf(result), Object.prototype);
  assert.deepEqual(Object.keys(result), ['__proto__', 'constructor', 'd']);
  const proto = Object.getOwnPropertyDescriptor(result, '__proto__');
  assert.deepEqual(proto, {
    value: { DeviceId: '__proto__', ProductId: 'p', DeviceName: 'Sneaky' },
    writable: true, enumerable: true, configurable: true,
  });
  assert.deepEqual(Object.keys(proto.value), ['DeviceId', 'ProductId', 'DeviceName']);
  assert.deepEqual(result.d, { DeviceId: 'd', ProductId: 'b', DeviceName: 'B' }, 'the greater product id stays');
  assert.equal(result.constructor.DeviceName, 'default device name');
  result.d.DeviceName = 'changed';
  assert.equal(addon.getScanResult().d.DeviceName, 'B', 'a copy');
  // Setters that a page or a library put on Object.prototype see nothing.
  const seen = [];
  for (const name of ['DeviceId', 'ProductId', 'DeviceName', 'd']) {
    Object.defineProperty(Object.prototype, name, { set(v) { seen.push([name, v]); }, configurable: true });
  }
  let guarded;
  try {
    guarded = addon.getScanResult();
  } finally {
    for (const name of ['DeviceId', 'ProductId', 'DeviceName', 'd']) delete Object.prototype[name];
  }
  assert.deepEqual(seen, []);
  assert.deepEqual(Object.getOwnPropertyDescriptor(guarded.d, 'DeviceName'),
    { value: 'B', writable: true, enumerable: true, configurable: true });
  assert.deepEqual(guarded.d, { DeviceId: 'd', ProductId: 'b', DeviceName: 'B' });
  addon.stopScan();
  assert.deepEqual(Object.keys(addon.getScanResult()), ['__proto__', 'constructor', 'd'], 'kept after stop');
  // An entry goes to connectToFoundDevice as it is.
  const c = await addon.connectToFoundDevice(result.d);
  assert.deepEqual(callsTo('tandem_client_connection_set_product_id').at(-1).slice(1), ['b']);
  await c.close();
  assert.deepEqual(fake.errors(), []);
  addon.startScan();
  assert.deepEqual(Object.keys(addon.getScanResult()), [], 'a start empties the results');
  addon.stopScan();
});
