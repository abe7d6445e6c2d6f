'use strict';
// tandem5-vorel/helpers: against small fakes of the addon for what only timing and
// call order show, and end to end against real devices.
const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const { discover, watchDevices, connectPinned, watchRoute, FingerprintMismatchError, TandemError } = require('../helpers.js');

const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
const entry = (ProductId, DeviceId, DeviceName = 'default device name') => ({ DeviceId, ProductId, DeviceName });

// A scanner whose results follow a script of [atMs, [entries]]; records its calls.
function fakeScanner(script) {
  const calls = [];
  let started = 0;
  return {
    calls,
    startScan() { calls.push('start'); started = Date.now(); },
    stopScan() { calls.push('stop'); },
    getScanResult() {
      const t = Date.now() - started;
      let now = [];
      for (const [at, list] of script) if (t >= at) now = list;
      const result = {};
      for (const e of now) result[e.DeviceId] = { ...e };
      return result;
    },
  };
}

async function collect(iterable, onEach) {
  const seen = [];
  for await (const e of iterable) {
    seen.push(e);
    if (onEach && onEach(e, seen) === false) break;
  }
  return seen;
}

describe('discover', () => {
  test('yields each device as it appears, again when it comes back, and stops the scan', async () => {
    const a = entry('p', 'a', 'Kitchen');
    const b = entry('p', 'b');
    const scanner = fakeScanner([[0, []], [40, [a]], [80, [a, b]], [120, [b]], [160, [a, b]]]);
    const seen = await collect(discover({ scanner, timeoutMs: 260, intervalMs: 10 }));
    assert.deepEqual(seen.map((e) => e.DeviceId), ['a', 'b', 'a']);
    assert.deepEqual(seen[0], a);
    assert.deepEqual(scanner.calls, ['start', 'stop']);
  });

  test('ends at the time limit even while nothing is found', async () => {
    const scanner = fakeScanner([[0, []]]);
    const t0 = Date.now();
    assert.deepEqual(await collect(discover({ scanner, timeoutMs: 150, intervalMs: 1000 })), []);
    const took = Date.now() - t0;
    assert.ok(took >= 140 && took < 900, `took ${took} ms`);
    assert.deepEqual(scanner.calls, ['start', 'stop']);
  });

  test('ends when the signal aborts, during a pause between polls', async () => {
    const scanner = fakeScanner([[0, [entry('p', 'a')]]]);
    const abort = new AbortController();
    setTimeout(() => abort.abort(), 80);
    const t0 = Date.now();
    const seen = await collect(discover({ scanner, signal: abort.signal, intervalMs: 60000 }));
    assert.equal(seen.length, 1);
    assert.ok(Date.now() - t0 < 5000);
    assert.deepEqual(scanner.calls, ['start', 'stop']);
  });

  test('an already aborted signal starts no scan', async () => {
    const scanner = fakeScanner([[0, [entry('p', 'a')]]]);
    assert.deepEqual(await collect(discover({ scanner, signal: AbortSignal.abort() })), []);
    assert.deepEqual(scanner.calls, []);
  });

  test('leaving the loop early stops the scan; an iterator never started starts none', async () => {
    const scanner = fakeScanner([[0, [entry('p', 'a'), entry('p', 'b')]]]);
    const seen = await collect(discover({ scanner }), () => false);
    assert.equal(seen.length, 1);
    assert.deepEqual(scanner.calls, ['start', 'stop']);

    const idle = fakeScanner([[0, []]]);
    discover({ scanner: idle, timeoutMs: 10 });
    await sleep(30);
    assert.deepEqual(idle.calls, []);
  });

  test('a scanner that throws still gets its scan stopped', async () => {
    const scanner = fakeScanner([]);
    scanner.getScanResult = () => { throw new Error('boom'); };
    await assert.rejects(collect(discover({ scanner, timeoutMs: 100 })), /boom/);
    assert.deepEqual(scanner.calls, ['start', 'stop']);
  });

  test('bad options are refused at the call', () => {
    for (const [options, message] of [
      [{ timeoutMs: -1 }, /timeoutMs/],
      [{ timeoutMs: '100' }, /timeoutMs/],
      [{ intervalMs: 0 }, /intervalMs/],
      [{ signal: {} }, /AbortSignal/],
      [{ scanner: { startScan() {} } }, /scanner/],
      [{ scanner: null }, /scanner/],
    ]) {
      assert.throws(() => discover(options), { name: 'TypeError', message }, JSON.stringify(options));
    }
  });
});

describe('one shared scan', () => {
  test('two discover() at once both see the devices, and only the last one to end stops the scan', async () => {
    const scanner = fakeScanner([[0, [entry('p', 'a')]], [60, [entry('p', 'a'), entry('p', 'b')]]]);
    const short = collect(discover({ scanner, timeoutMs: 100, intervalMs: 10 }));
    await sleep(20);
    const long = collect(discover({ scanner, timeoutMs: 250, intervalMs: 10 }));
    assert.deepEqual((await short).map((e) => e.DeviceId), ['a', 'b']);
    assert.deepEqual(scanner.calls, ['start'], 'the first end leaves the scan running');
    assert.deepEqual((await long).map((e) => e.DeviceId), ['a', 'b']);
    assert.deepEqual(scanner.calls, ['start', 'stop']);
  });

  test('watchDevices reports arrivals, departures and new names, beside a discover() on the same scan', async () => {
    const a = entry('p', 'a', 'Kitchen');
    const b = entry('p', 'b');
    const scanner = fakeScanner([[0, [a]], [50, [a, b]], [100, [b]], [150, [entry('p', 'b', 'Hall')]]]);
    const watcher = watchDevices({ scanner, intervalMs: 10 });
    const events = [];
    watcher.on('up', (e) => events.push(`up ${e.DeviceId}`));
    watcher.on('down', (e) => events.push(`down ${e.DeviceId}`));
    watcher.on('name', (e, previous) => events.push(`name ${e.DeviceId} ${previous} -> ${e.DeviceName}`));
    const ended = new Promise((resolve) => watcher.once('end', resolve));
    await collect(discover({ scanner, timeoutMs: 60, intervalMs: 10 }));
    await sleep(150);
    assert.deepEqual(watcher.devices, [entry('p', 'b', 'Hall')]);
    watcher.stop();
    await ended;
    assert.deepEqual(events, ['up a', 'up b', 'down a', 'name b default device name -> Hall']);
    assert.deepEqual(scanner.calls, ['start', 'stop']);
    watcher.stop();  // again: nothing
    assert.deepEqual(scanner.calls, ['start', 'stop']);
  });

  test('a watcher ends on abort, and with an error event when a listener throws', async () => {
    const scanner = fakeScanner([[0, [entry('p', 'a')]]]);
    const abort = new AbortController();
    const w = watchDevices({ scanner, signal: abort.signal, intervalMs: 10 });
    await new Promise((resolve) => w.once('up', resolve));
    abort.abort();
    assert.equal(w.stopped, true);
    assert.deepEqual(scanner.calls, ['start', 'stop']);
    assert.deepEqual(watchDevices({ scanner, signal: AbortSignal.abort() }).stopped, true);

    const failing = watchDevices({ scanner, intervalMs: 10 });
    failing.on('up', () => { throw new Error('listener failed'); });
    const [error] = await new Promise((resolve) => failing.once('error', (...args) => resolve(args)));
    assert.match(error.message, /listener failed/);
    assert.equal(failing.stopped, true);
    assert.deepEqual(scanner.calls, ['start', 'stop', 'start', 'stop']);
    assert.throws(() => watchDevices({ intervalMs: 0 }), { name: 'TypeError', message: /intervalMs/ });
    assert.throws(() => watchDevices({ scanner: {} }), { name: 'TypeError', message: /scanner/ });
  });
});

// A connection as the connect functions resolve it, recording close calls.
function fakeConnection(deviceFingerprint, { closeFails = false } = {}) {
  return {
    deviceFingerprint,
    clientFingerprint: 'c'.repeat(64),
    route: DIRECT,
    closes: 0,
    async close() {
      this.closes += 1;
      if (closeFails) throw new Error('close failed');
    },
  };
}

describe('connectPinned', () => {
  const FP = 'ab'.repeat(32);

  test('resolves with the connection when the fingerprint matches, in any case', async () => {
    const conn = fakeConnection(FP);
    let got;
    const connectFn = async (...args) => { got = args; return conn; };
    assert.equal(await connectPinned(connectFn, ['10.0.0.1', 500], FP.toUpperCase()), conn);
    assert.deepEqual(got, ['10.0.0.1', 500]);
    assert.equal(conn.closes, 0);
  });

  test('closes the connection and rejects on a mismatch', async () => {
    const other = 'cd'.repeat(32);
    const conn = fakeConnection(other);
    await assert.rejects(connectPinned(async () => conn, [], FP), (e) => {
      assert.ok(e instanceof FingerprintMismatchError);
      assert.ok(e instanceof TandemError, 'one error family');
      assert.equal(e.name, 'FingerprintMismatchError');
      assert.equal(e.code, 'TANDEM_FINGERPRINT_MISMATCH');
      assert.equal(e.expected, FP);
      assert.equal(e.actual, other);
      assert.match(e.message, new RegExp(`expected ${FP}.*presented ${other}`));
      return true;
    });
    assert.equal(conn.closes, 1);
  });

  test('a failing close does not hide the mismatch', async () => {
    const conn = fakeConnection('cd'.repeat(32), { closeFails: true });
    await assert.rejects(connectPinned(async () => conn, [], FP), (e) => {
      assert.ok(e instanceof FingerprintMismatchError);
      assert.match(e.closeError.message, /close failed/);
      return true;
    });
  });

  test('a failed connect rejects with a TandemError whose cause is the addon\'s error; bad arguments are TypeErrors', async () => {
    const addonError = new Error('Connect failed: The connection was refused');
    await assert.rejects(connectPinned(async () => { throw addonError; }, [], FP), (e) => {
      assert.ok(e instanceof TandemError);
      assert.equal(e.code, 'TANDEM_REFUSED');
      assert.equal(e.message, 'Connect failed: The connection was refused');
      assert.equal(e.cause, addonError);
      return true;
    });
    for (const [fn, args, fp] of [
      [null, [], FP],
      [async () => {}, 'x', FP],
      [async () => {}, [], 'ab'],
      [async () => {}, [], 'zz'.repeat(32)],
      [async () => {}, [], undefined],
    ]) {
      await assert.rejects(connectPinned(fn, args, fp), { name: 'TypeError' });
    }
  });
});

describe('watchRoute', () => {
  test('reports each change with the previous route and ends after "not connected"', async () => {
    const conn = { route: DIRECT };
    const changes = [];
    const watch = watchRoute(conn, { intervalMs: 10, onChange: (r, prev) => changes.push([r, prev]) });
    assert.equal(watch.route, DIRECT);
    await sleep(40);
    conn.route = 'relay connection';
    await sleep(40);
    conn.route = 'not connected';
    assert.equal(await watch.done, 'not connected');
    assert.deepEqual(changes, [['relay connection', DIRECT], ['not connected', 'relay connection']]);
    conn.route = DIRECT;
    await sleep(40);
    assert.equal(changes.length, 2, 'nothing after the end');
  });

  test('stop() and abort end it with the current route and no more reports', async () => {
    for (const how of ['stop', 'abort']) {
      const conn = { route: DIRECT };
      const abort = new AbortController();
      let reports = 0;
      const watch = watchRoute(conn, { intervalMs: 10, signal: abort.signal, onChange: () => { reports += 1; } });
      await sleep(30);
      if (how === 'stop') watch.stop(); else abort.abort();
      assert.equal(await watch.done, DIRECT, how);
      conn.route = 'not connected';
      await sleep(40);
      assert.equal(reports, 0, how);
    }
  });

  test('a route that cannot be read, or an onChange that throws, rejects done', async () => {
    let fail = false;
    const conn = { get route() { if (fail) throw new Error('Unknown error'); return DIRECT; } };
    const watch = watchRoute(conn, { intervalMs: 10 });
    fail = true;
    await assert.rejects(watch.done, /Unknown error/);

    const conn2 = { route: DIRECT };
    const watch2 = watchRoute(conn2, { intervalMs: 10, onChange: () => { throw new Error('handler'); } });
    conn2.route = 'not connected';
    await assert.rejects(watch2.done, /handler/);
  });

  test('bad arguments are TypeErrors', () => {
    for (const [conn, options] of [
      [null, {}],
      [{}, {}],
      [{ route: DIRECT }, { intervalMs: 0 }],
      [{ route: DIRECT }, { onChange: 'x' }],
      [{ route: DIRECT }, { signal: 1 }],
    ]) {
      assert.throws(() => watchRoute(conn, options), { name: 'TypeError' });
    }
  });
});

describe('end to end', () => {
  // Loads the addon and the daemons only here, so the cases above run without them.
  const { startDevice } = require('./helpers/processes.js');
  const { inNamespace } = require('../scripts/netns.js');
  const http = require('node:http');
  // Multicast stays inside the private network namespace of scripts/netns.js.
  const multicast = { skip: !inNamespace() && 'sends multicast: run it through scripts/netns.js' };

  test('discover finds an announcing device and stops its scan', multicast, async () => {
    const tandem = require('..');
    const device = await startDevice(['--product-id', 'helpers-p', '--device-id', 'helpers-d1',
      '--listen', '127.0.0.50', '--txt', 'device_name=Helpers']);
    try {
      const found = [];
      for await (const e of discover({ timeoutMs: 15000, intervalMs: 100 })) {
        found.push(e);
        if (e.DeviceId === 'helpers-d1') break;
      }
      assert.deepEqual(found.find((e) => e.DeviceId === 'helpers-d1'),
        { DeviceId: 'helpers-d1', ProductId: 'helpers-p', DeviceName: 'Helpers' });
      // The scan is stopped: its results stay but no longer follow the network.
      await device.stop();
      await sleep(1500);
      assert.ok(tandem.getScanResult()['helpers-d1'], 'results frozen after the scan stopped');
    } finally {
      await device.stop();
    }
  });

  test('connectPinned accepts the device\'s own fingerprint and refuses another', async () => {
    const tandem = require('..');
    const device = await startDevice(['--product-id', 'helpers-p', '--device-id', 'helpers-d2',
      '--no-mdns', '--listen', '127.0.0.51']);
    try {
      const fp = device.info.fingerprint;
      const conn = await connectPinned(tandem.connectToDirectCandidate, ['127.0.0.51', 10000], fp);
      assert.equal(conn.deviceFingerprint, fp);
      await conn.close();

      const wrong = fp.replace(/^./, (c) => (c === '0' ? '1' : '0'));
      await assert.rejects(connectPinned(tandem.connectToDirectCandidate, ['127.0.0.51', 10000], wrong),
        (e) => e instanceof FingerprintMismatchError && e.actual === fp);
    } finally {
      await device.stop();
    }
  });

  // A script as a new user writes it: an ES module, its last line awaiting the connection's close.
  const KEEP_ALIVE_CHILD = `
    import { connect } from ${JSON.stringify(require('node:url').pathToFileURL(require.resolve('../helpers.js')).href)};
    const [address, mode] = process.argv.slice(1);
    const c = await connect({ address }, { timeoutMs: 10000 });
    const port = await c.openTunnel('web');
    if (mode === 'unref') c.unref();
    if (mode === 'unref, then ref') c.unref().ref();
    // Signal handlers keep no process alive: only the tunnel does.
    process.once('SIGUSR2', () => (mode === 'closeTunnel' ? c.closeTunnel() : c.close()));
    console.log(JSON.stringify({ port }));
    if (mode === 'closeTunnel') await new Promise((resolve) => process.once('SIGUSR2', resolve));
    else if (mode !== 'unref') await new Promise((resolve) => c.once('close', resolve));
    console.log('done');
  `;

  test('an open tunnel keeps the process alive until close(), closeTunnel() or unref()', async () => {
    const server = http.createServer((q, s) => s.end('kept'));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const device = await startDevice(['--product-id', 'helpers-p', '--device-id', 'helpers-d4',
      '--no-mdns', '--listen', '127.0.0.53', '--service', `web=127.0.0.1:${server.address().port}`]);
    const { spawn } = require('node:child_process');
    const get = (port) => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, agent: false }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve(body));
      }).on('error', reject);
    });
    try {
      for (const [mode, keptAlive] of [['close', true], ['closeTunnel', true], ['unref', false], ['unref, then ref', true]]) {
        const child = spawn(process.execPath, ['--input-type=module', '-e', KEEP_ALIVE_CHILD, '127.0.0.53', mode],
          { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        let err = '';
        child.stdout.on('data', (d) => { out += d; });
        child.stderr.on('data', (d) => { err += d; });
        const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
        const killer = setTimeout(() => child.kill('SIGKILL'), 20000);
        try {
          while (!out.includes('\n') && child.exitCode === null) await sleep(20);
          const { port } = JSON.parse(out.split('\n')[0]);
          if (keptAlive) {
            await sleep(700);
            assert.equal(child.exitCode, null, `${mode}: the process ended under an open tunnel: ${err}`);
            assert.equal(await get(port), 'kept', mode);
            child.kill('SIGUSR2');
          }
          assert.equal(await exited, 0, `${mode}: ${err}`);
          // Not the unsettled-await exit: the close came and the script ran to its end.
          assert.equal(out.split('\n')[1], 'done', `${mode}: ${out}`);
        } finally {
          clearTimeout(killer);
          child.kill('SIGKILL');
        }
      }
    } finally {
      await device.stop();
      server.close();
    }
  });

  test('watchRoute reports "not connected" when the device goes away', async () => {
    const tandem = require('..');
    const server = http.createServer((q, s) => s.end('ok'));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const device = await startDevice(['--product-id', 'helpers-p', '--device-id', 'helpers-d3',
      '--no-mdns', '--listen', '127.0.0.52', '--service', `web=127.0.0.1:${server.address().port}`]);
    let conn;
    try {
      conn = await tandem.connectToDirectCandidate('127.0.0.52', 10000);
      const changes = [];
      const watch = watchRoute(conn, { intervalMs: 50, onChange: (r, prev) => changes.push([r, prev]) });
      assert.equal(watch.route, DIRECT);
      await device.stop();
      const last = await Promise.race([watch.done, sleep(20000).then(() => 'still watching after 20 s')]);
      assert.equal(last, 'not connected');
      assert.deepEqual(changes, [['not connected', DIRECT]]);
    } finally {
      await device.stop();
      if (conn) await conn.close();
      server.close();
    }
  });
});
