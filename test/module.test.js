'use strict';
// The module as JavaScript sees it: its exports, the TandemConnection class,
// what an object made with `new` does, and a second environment (a worker).
// startScan can send multicast, so the file runs in a private network
// namespace (re-running itself there when it is not in one already).
const assert = require('node:assert/strict');
const path = require('node:path');
const test = require('node:test');
const { Worker } = require('node:worker_threads');
const { inNamespace } = require('../scripts/netns');
const { rerunInNamespace } = require('./helpers/namespace');

const root = path.resolve(__dirname, '..');
const addonFile = process.env.TANDEM_ADDON ? path.resolve(process.env.TANDEM_ADDON)
  : path.join(root, 'build', 'Release', 'tandem5_vorel.node');
const NAMES = [
  'startScan', 'stopScan', 'getScanResult', 'TandemConnection', 'connectToDirectCandidate',
  'connectToLocal', 'connectToFoundDevice', 'connectToRemote', 'connectAutoroute',
];

if (!inNamespace()) {
  test('module tests, inside a private network namespace', () => {
    const r = rerunInNamespace(__filename, { nodeArgs: ['--expose-gc'] });
    assert.ifError(r.error);
    assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  });
} else {
  const addon = require('../index.js');
  const { TandemConnection } = addon;
  const EMPTY_OPEN_FAILURE = 'Could not open a tunnel to the service svc error: Not connected';

  test('index.js exports the addon\'s own exports object', () => {
    assert.equal(addon, require(addonFile));
  });

  test('the exports are the nine names, in order, as own properties', () => {
    assert.deepEqual(Reflect.ownKeys(addon), NAMES);
    assert.deepEqual(Object.keys(addon), NAMES);
  });

  test('every exported function is nameless; the class is TandemConnection', () => {
    for (const name of NAMES) {
      assert.equal(typeof addon[name], 'function', name);
      assert.equal(addon[name].name, name === 'TandemConnection' ? 'TandemConnection' : '', name);
    }
  });

  test('scan functions: results before any scan, start and stop return undefined', () => {
    const before = addon.getScanResult();
    assert.deepEqual(Reflect.ownKeys(before), []);
    assert.equal(Object.getPrototypeOf(before), Object.prototype);
    assert.notEqual(addon.getScanResult(), before, 'a new object each call');
    assert.equal(addon.stopScan(), undefined, 'stop without a start');
    assert.equal(addon.startScan('ignored', 1), undefined);
    assert.equal(addon.startScan(), undefined, 'a second start');
    assert.equal(typeof addon.getScanResult(), 'object');
    assert.equal(addon.stopScan(), undefined);
    assert.equal(addon.stopScan(), undefined);
  });

  test('new TandemConnection() has four null accessors', () => {
    const c = new TandemConnection();
    assert.ok(c instanceof TandemConnection);
    assert.equal(c.deviceFingerprint, null);
    assert.equal(c.clientFingerprint, null);
    assert.equal(c.tcpPort, null);
    assert.equal(c.route, null);
  });

  test('the constructor refuses arguments and a call without new', () => {
    assert.throws(() => new TandemConnection(1),
      (e) => e instanceof TypeError && e.message === 'Napi_tandem_connection constructor requires NO arguments');
    assert.throws(() => new TandemConnection(undefined), TypeError);
    assert.throws(() => TandemConnection(),
      (e) => e instanceof TypeError && e.message === "Class constructors cannot be invoked without 'new'");
  });

  test('the seven members are read-only prototype properties', () => {
    const proto = TandemConnection.prototype;
    assert.deepEqual(Reflect.ownKeys(proto).filter((k) => k !== 'constructor'),
      ['deviceFingerprint', 'clientFingerprint', 'tcpPort', 'route', 'openTcpTunnel', 'closeTcpTunnel', 'close']);
    for (const name of ['deviceFingerprint', 'clientFingerprint', 'tcpPort', 'route']) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      assert.equal(typeof d.get, 'function', name);
      assert.equal(d.set, undefined, name);
      assert.equal(d.enumerable, false, name);
      assert.equal(d.configurable, false, name);
    }
    for (const name of ['openTcpTunnel', 'closeTcpTunnel', 'close']) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      assert.equal(typeof d.value, 'function', name);
      assert.equal(d.writable, false, name);
      assert.equal(d.enumerable, false, name);
    }
    const c = new TandemConnection();
    assert.throws(() => { 'use strict'; c.route = 'x'; }, TypeError);
  });

  test('an accessor on an object that is not a TandemConnection throws', () => {
    const getter = Object.getOwnPropertyDescriptor(TandemConnection.prototype, 'route').get;
    assert.throws(() => getter.call({}), Error);
  });

  test('methods given arguments that do not fit return null and start nothing', () => {
    const c = new TandemConnection();
    const cases = [
      ['openTcpTunnel', []], ['openTcpTunnel', [80]], ['openTcpTunnel', ['svc', '8080']],
      ['openTcpTunnel', ['svc', 8080, 1]], ['openTcpTunnel', [undefined]], ['openTcpTunnel', ['svc', null]],
      ['closeTcpTunnel', [1]], ['closeTcpTunnel', [undefined]], ['close', [1]], ['close', [undefined]],
    ];
    for (const [method, args] of cases) {
      assert.equal(c[method](...args), null, `${method}(${args.map(String).join(', ')})`);
    }
  });

  test('an object made with new: close and closeTcpTunnel resolve, openTcpTunnel rejects', async () => {
    const c = new TandemConnection();
    assert.equal(await c.close(), undefined);
    assert.equal(await c.closeTcpTunnel(), undefined);
    await assert.rejects(c.openTcpTunnel('svc'), (e) => e instanceof Error && !(e instanceof TypeError) && e.message === EMPTY_OPEN_FAILURE);
    await assert.rejects(c.openTcpTunnel('svc', 8080), { message: EMPTY_OPEN_FAILURE });
    assert.equal(c.route, null, 'still empty');
  });

  test('calls on one object run one after another, in the order they were made', async () => {
    const c = new TandemConnection();
    const settled = [];
    const note = (what) => (v) => { settled.push(what); return v; };
    const all = [
      c.close().then(note('close 1')),
      c.openTcpTunnel('svc').catch(note('open')),
      c.closeTcpTunnel().then(note('closeTcpTunnel')),
      c.close().then(note('close 2')),
      c.close().then(note('close 3')),
    ];
    await Promise.all(all);
    assert.deepEqual(settled, ['close 1', 'open', 'closeTcpTunnel', 'close 2', 'close 3']);
  });

  test('an object dropped while its jobs run is kept until they end', async () => {
    let promises = [];
    for (let i = 0; i < 20; i++) {
      const c = new TandemConnection();
      promises.push(c.close(), c.close(), c.openTcpTunnel('svc').catch((e) => e.message));
    }
    if (global.gc) global.gc();
    const results = await Promise.all(promises);
    promises = null;
    assert.equal(results.filter((r) => r === EMPTY_OPEN_FAILURE).length, 20);
    if (global.gc) global.gc();
  });

  test('a worker thread gets its own functions and its own class', async () => {
    const code = `
      const { parentPort } = require('node:worker_threads');
      const m = require(${JSON.stringify(addonFile)});
      const c = new m.TandemConnection();
      c.close().then((closed) => parentPort.postMessage({
        keys: Reflect.ownKeys(m),
        names: Object.values(m).map((f) => f.name),
        own: c instanceof m.TandemConnection,
        route: c.route,
        closed,
        // No scan ran in this worker: its result is empty.
        scan: [m.stopScan(), Reflect.ownKeys(m.getScanResult())],
      }));`;
    const run = () => new Promise((resolve, reject) => {
      const w = new Worker(code, { eval: true });
      let message;
      w.on('message', (m) => { message = m; });
      w.on('error', reject);
      w.on('exit', (status) => (status === 0 ? resolve(message) : reject(new Error(`worker exit ${status}`))));
    });
    const [a, b] = await Promise.all([run(), run()]);
    for (const m of [a, b]) {
      assert.deepEqual(m.keys, NAMES);
      assert.deepEqual(m.names, NAMES.map((n) => (n === 'TandemConnection' ? n : '')));
      assert.equal(m.own, true);
      assert.equal(m.route, null);
      assert.equal(m.closed, undefined);
      assert.deepEqual(m.scan, [undefined, []]);
    }
    // This environment is untouched by the workers that came and went.
    const c = new TandemConnection();
    assert.ok(c instanceof TandemConnection);
    assert.equal(Object.getPrototypeOf(c), TandemConnection.prototype);
    assert.deepEqual(Reflect.ownKeys(addon), NAMES);
  });
}
