'use strict';
// Faults end to end: devices that die or hang mid-transfer, peers that break
// tandem/1 or never read, an mDNS flood, a relay that restarts, a worker
// terminated mid-connect, and a process that exits with everything open. In
// each the process stays up, the connection says "not connected", and what
// the application does next works.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { inNamespace } = require('../scripts/netns');
const { startDevice, startRelay } = require('./helpers/processes');
const { startFakeDevice, frame, T, u16, u32, MAX_PAYLOAD } = require('./helpers/fake-device');

const root = path.resolve(__dirname, '..');
const tandem = require(root);
const { sleep, waitFor } = require('./helpers/wait');

const NOT_CONNECTED = 'not connected';
// The session drops a silent peer after 15 s and checks every 2.5 s.
const KEEPALIVE_BOUND_MS = 20000;
const MiB = 1 << 20;


function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

function tmpDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-faults-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// An echo service, with every socket it accepted.
async function echoService() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
    s.pipe(s);
  });
  const port = await listen(server);
  return {
    port,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(() => r()));
    },
  };
}

// Sends `total` random bytes through `port` and resolves with whether the same
// bytes came back.
function echoRoundTrip(port, total) {
  return new Promise((resolve, reject) => {
    const sent = crypto.createHash('sha256');
    const got = crypto.createHash('sha256');
    let received = 0;
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('error', reject);
    s.on('data', (d) => {
      got.update(d);
      received += d.length;
      if (received === total) {
        s.end();
        resolve(sent.digest('hex') === got.digest('hex'));
      }
    });
    s.on('connect', async () => {
      for (let off = 0; off < total; off += 256 * 1024) {
        const chunk = crypto.randomBytes(Math.min(256 * 1024, total - off));
        sent.update(chunk);
        if (!s.write(chunk)) await new Promise((r) => s.once('drain', r));
      }
    });
  });
}

// A client that writes into `port` without end and reads what comes back;
// resolves once the stream is over, with how it ended and how much went through.
function endlessTransfer(port) {
  const s = net.connect({ host: '127.0.0.1', port });
  const state = { written: 0, read: 0, s };
  state.ended = new Promise((resolve) => {
    let how = null;
    s.on('end', () => { how = how || 'end'; });
    s.on('error', (e) => { how = how || e.code; });
    s.on('close', () => resolve(how || 'close'));
  });
  s.on('data', (d) => { state.read += d.length; });
  s.on('connect', async () => {
    const chunk = crypto.randomBytes(64 * 1024);
    while (!s.destroyed && s.writable) {
      state.written += chunk.length;
      if (!s.write(chunk)) await new Promise((r) => { s.once('drain', r); s.once('close', r); });
    }
  });
  return state;
}

describe('a device that dies or hangs mid-transfer through a tunnel', () => {
  let echo;
  before(async () => { echo = await echoService(); });
  after(() => echo.close());

  const cases = [
    { name: 'killed (SIGKILL)', address: '127.0.0.150', fault: (d) => d.proc.kill('SIGKILL') },
    // A stopped process keeps its sockets open: only the keepalive can tell.
    { name: 'frozen (SIGSTOP)', address: '127.0.0.151', fault: (d) => d.proc.kill('SIGSTOP') },
  ];
  for (const c of cases) {
    test(`${c.name}: the tunnel's client sees its stream end, the route becomes "not connected", reconnecting works`, async (t) => {
      const dir = tmpDir(t);
      const args = ['--product-id', 'faults', '--device-id', 'd1', '--listen', c.address, '--no-mdns',
        '--key', path.join(dir, 'device.key'), '--service', `echo=127.0.0.1:${echo.port}`];
      let device = await startDevice(args);
      t.after(() => { device.proc.kill('SIGKILL'); });
      const fingerprint = device.info.fingerprint;

      const connection = await tandem.connectToDirectCandidate(c.address, 10000);
      const port = await connection.openTcpTunnel('echo');
      const transfer = endlessTransfer(port);
      await waitFor(() => transfer.read > 4 * MiB, 'bytes through the tunnel', 20000);

      const faultAt = Date.now();
      c.fault(device);
      const how = await Promise.race([transfer.ended, sleep(KEEPALIVE_BOUND_MS + 5000).then(() => 'still open')]);
      assert.notEqual(how, 'still open', 'the stream through the tunnel did not end');
      await waitFor(() => connection.route === NOT_CONNECTED, 'route "not connected"', KEEPALIVE_BOUND_MS + 5000 - (Date.now() - faultAt));
      assert.equal(connection.deviceFingerprint, fingerprint, 'the fingerprint stays readable');
      await connection.close();

      device.proc.kill('SIGKILL');
      await device.exited;
      device = await startDevice(args);
      assert.equal(device.info.fingerprint, fingerprint, 'the device kept its key file');
      const again = await tandem.connectToDirectCandidate(c.address, 10000);
      try {
        assert.equal(again.deviceFingerprint, fingerprint);
        assert.ok(await echoRoundTrip(await again.openTcpTunnel('echo'), 4 * MiB), 'bytes came back intact');
      } finally {
        await again.close();
      }
      await device.stop();
    });
  }
});

describe('a peer that breaks tandem/1', () => {
  const PROTOCOL_ERROR = 1;
  const FLOW_CONTROL = 8;
  const ADDRESS = '127.0.0.152';
  const f = frame;

  // Each case: what the fake does once the client is connected (or once the
  // client opened a stream through a tunnel), and the goaway code it must get.
  const cases = [
    { name: 'an unknown frame type', code: PROTOCOL_ERROR, afterHello: (p) => p.send(f(0x63, 0)) },
    { name: 'nonzero flags', code: PROTOCOL_ERROR, afterHello: (p) => p.send(f(T.Ping, 0, Buffer.alloc(8), { flags: 1 })) },
    {
      name: 'a header that announces more than the maximum payload',
      code: PROTOCOL_ERROR,
      afterHello: (p) => p.send(f(T.Data, 1, Buffer.alloc(64), { length: MAX_PAYLOAD + 1 })),
    },
    { name: 'a 64 KiB frame', code: PROTOCOL_ERROR, afterHello: (p) => p.send(f(T.Data, 1, Buffer.alloc(65535), { length: 65535 })) },
    { name: 'a stream frame on stream 0', code: PROTOCOL_ERROR, afterHello: (p) => p.send(f(T.Data, 0, Buffer.from('x'))) },
    { name: 'a ping of the wrong length', code: PROTOCOL_ERROR, afterHello: (p) => p.send(f(T.Ping, 0, Buffer.alloc(3))) },
    { name: 'a second hello reply', code: PROTOCOL_ERROR, afterHello: (p) => p.send(f(T.HelloReply, 0, Buffer.from([1, 0, 0, 0, 0, 0, 0]))) },
    { name: 'an accept for a stream never opened', code: PROTOCOL_ERROR, afterHello: (p) => p.send(f(T.Accept, 7, u32(1024))) },
    {
      name: 'data past the window the client granted',
      code: FLOW_CONTROL,
      onOpen: (p, stream) => {
        p.send(f(T.Accept, stream, u32(MiB)));
        // The tunnel's client reads nothing, so once the socket buffers are
        // full the client grants nothing more; 32 MiB is well past that.
        const chunk = f(T.Data, stream, Buffer.alloc(MAX_PAYLOAD, 0x5a));
        p.send(Buffer.concat(Array.from({ length: (32 * MiB) / MAX_PAYLOAD }, () => chunk)));
      },
    },
    {
      name: 'a window update past 2^31 - 1',
      code: FLOW_CONTROL,
      onOpen: (p, stream) => {
        p.send(f(T.Accept, stream, u32(0x7fffffff)));
        p.send(f(T.Window, stream, u32(1)));
      },
    },
  ];

  for (const c of cases) {
    test(`${c.name}: the client ends the connection with goaway ${c.code}, the process goes on`, async (t) => {
      const fake = await startFakeDevice({
        host: ADDRESS,
        script: {
          afterHello: c.afterHello ? (p) => setTimeout(() => c.afterHello(p), 50) : undefined,
          onFrame: c.onOpen ? (p, fr) => {
            if (fr.type !== T.Open) return false;
            c.onOpen(p, fr.stream);
            return true;
          } : undefined,
        },
      });
      t.after(() => fake.close());
      const connection = await tandem.connectToDirectCandidate(ADDRESS, 10000);
      let idle = null;
      if (c.onOpen) {
        const port = await connection.openTcpTunnel('svc');
        idle = net.connect({ host: '127.0.0.1', port });
        idle.on('error', () => {});
        idle.pause();
        t.after(() => idle.destroy());
      }
      const peer = await fake.peer();
      await Promise.race([peer.ended, sleep(10000)]);
      assert.ok(peer.socket.destroyed, 'the client closed the connection');
      assert.deepEqual(peer.goAways(), [c.code]);
      // Closing with the fake's bytes unread would reset the connection (the
      // fake's writes fail with EPIPE), and a reset can overtake the goaway.
      assert.deepEqual(peer.errors, [], 'the client closed without a reset');
      await waitFor(() => connection.route === NOT_CONNECTED, 'route "not connected"', 5000);
      if (idle) {
        await waitFor(() => idle.destroyed || idle.readableEnded || idle.closed, 'the tunnel stream ends', 5000).catch(() => {
          idle.resume();
          return waitFor(() => idle.destroyed || idle.readableEnded, 'the tunnel stream ends', 5000);
        });
      }
      await connection.close();
      assert.equal(connection.route, NOT_CONNECTED);
    });
  }

  test('a peer that never reads: the client holds back, memory stays bounded, the connection is dropped', async (t) => {
    // It grants the largest window and then reads nothing, pongs included.
    const fake = await startFakeDevice({
      host: ADDRESS,
      acceptWindow: 0x7fffffff,
      script: {
        onFrame: (p, fr) => {
          if (fr.type !== T.Open) return false;
          p.send(frame(T.Accept, fr.stream, u32(0x7fffffff)));
          p.stopReading();
          return true;
        },
      },
    });
    t.after(() => fake.close());
    const connection = await tandem.connectToDirectCandidate(ADDRESS, 10000);
    t.after(() => connection.close());
    const port = await connection.openTcpTunnel('svc');
    global.gc?.();
    const rssBefore = process.memoryUsage().rss;
    const transfer = endlessTransfer(port);
    t.after(() => transfer.s.destroy());
    let peakRss = rssBefore;
    const started = Date.now();
    // Loopback without backpressure would take gigabytes in these seconds.
    while (Date.now() - started < 4000) {
      await sleep(100);
      peakRss = Math.max(peakRss, process.memoryUsage().rss);
    }
    const writtenAt4s = transfer.written;
    t.diagnostic(`the tunnel took ${(writtenAt4s / MiB).toFixed(1)} MiB in 4 s; RSS peak +${((peakRss - rssBefore) / MiB).toFixed(1)} MiB`);
    assert.ok(writtenAt4s < 48 * MiB, `the tunnel took ${writtenAt4s} bytes from a client whose peer reads nothing`);
    assert.ok(peakRss - rssBefore < 128 * MiB, `RSS grew by ${peakRss - rssBefore} bytes`);
    await waitFor(() => connection.route === NOT_CONNECTED, 'route "not connected"', KEEPALIVE_BOUND_MS);
    await Promise.race([transfer.ended, sleep(5000)]);
    assert.ok(transfer.s.destroyed, 'the tunnel stream ended with the connection');
  });

  test('a peer that floods pings and never reads the pongs is dropped before its replies pile up', async (t) => {
    const fake = await startFakeDevice({
      host: ADDRESS,
      script: {
        afterHello: (p) => {
          p.stopReading();
          const ping = frame(T.Ping, 0, Buffer.alloc(8));
          const burst = Buffer.concat(Array.from({ length: 4096 }, () => ping));
          // 64 MiB of pings means 64 MiB of pongs that nobody reads.
          let left = 1024;
          const more = () => {
            while (left > 0 && !p.socket.destroyed) {
              left--;
              if (!p.socket.write(burst)) return p.socket.once('drain', more);
            }
          };
          more();
        },
      },
    });
    t.after(() => fake.close());
    global.gc?.();
    const rssBefore = process.memoryUsage().rss;
    const connection = await tandem.connectToDirectCandidate(ADDRESS, 10000);
    t.after(() => connection.close());
    await waitFor(() => connection.route === NOT_CONNECTED, 'route "not connected"', KEEPALIVE_BOUND_MS);
    const grew = process.memoryUsage().rss - rssBefore;
    assert.ok(grew < 160 * MiB, `RSS grew by ${grew} bytes`);
  });

  test('after all of that a well-behaved peer still gets a connection and a tunnel', async (t) => {
    const fake = await startFakeDevice({ host: ADDRESS });
    t.after(() => fake.close());
    const connection = await tandem.connectToDirectCandidate(ADDRESS, 10000);
    try {
      assert.notEqual(connection.route, NOT_CONNECTED);
      assert.ok((await connection.openTcpTunnel('svc')) > 0);
    } finally {
      await connection.close();
    }
  });
});

describe('a flood of bogus mDNS services', { skip: !inNamespace() && 'sends multicast: runs inside the private network namespace only' }, () => {
  let mdns;
  before(() => {
    try {
      mdns = require('multicast-dns');
    } catch {
      mdns = null;
    }
  });

  test('100,000 services: the cache cap holds, getScanResult stays responsive, RSS stays bounded', { timeout: 180000 }, async (t) => {
    if (!mdns) return t.skip('multicast-dns is not installed');
    const sender = mdns({ loopback: true, reuseAddr: true, interface: '127.0.0.1', multicast: true });
    t.after(() => sender.destroy());
    tandem.startScan();
    t.after(() => tandem.stopScan());
    global.gc?.();
    const rssBefore = process.memoryUsage().rss;
    const TOTAL = 100000;
    // The service cache's cap (libtandem/src/mdns/service_cache.hpp).
    const SERVICE_CAP = 16384;
    const PER_PACKET = 40;
    let slowest = 0;
    let largest = 0;
    for (let first = 0; first < TOTAL; first += PER_PACKET) {
      const answers = [];
      for (let i = first; i < Math.min(TOTAL, first + PER_PACKET); i++) {
        const name = `flood-${i}._tandem._tcp.local`;
        answers.push(
          { name: '_tandem._tcp.local', type: 'PTR', ttl: 120, data: name },
          { name, type: 'SRV', ttl: 120, data: { port: 5592, target: `flood-${i}.local` } },
          { name, type: 'TXT', ttl: 120, data: [`productid=flood`, `deviceid=flood-${i}`, `device_name=Flood ${i}`] },
          { name: `flood-${i}.local`, type: 'A', ttl: 120, data: '127.0.0.153' },
        );
      }
      await new Promise((resolve) => sender.respond({ answers }, resolve));
      if (first % (PER_PACKET * 100) === 0) {
        const t0 = process.hrtime.bigint();
        largest = Math.max(largest, Object.keys(tandem.getScanResult()).length);
        slowest = Math.max(slowest, Number(process.hrtime.bigint() - t0) / 1e6);
        await sleep(1);
      }
    }
    await sleep(1000);
    const t0 = process.hrtime.bigint();
    const result = tandem.getScanResult();
    slowest = Math.max(slowest, Number(process.hrtime.bigint() - t0) / 1e6);
    largest = Math.max(largest, Object.keys(result).length);
    const grew = process.memoryUsage().rss - rssBefore;
    t.diagnostic(`largest result ${largest} devices, slowest getScanResult ${slowest.toFixed(1)} ms, RSS +${(grew / MiB).toFixed(1)} MiB`);
    assert.ok(largest > 0, 'the scanner saw the flood at all');
    assert.ok(largest <= SERVICE_CAP, `${largest} devices: more than the cache's cap of ${SERVICE_CAP} services`);
    // Detects a hang, not a speed: a capped set copies in milliseconds.
    assert.ok(slowest < 5000, `getScanResult took ${slowest} ms`);
    assert.ok(grew < 512 * MiB, `RSS grew by ${(grew / MiB).toFixed(1)} MiB`);
    tandem.stopScan();
    tandem.startScan();
    assert.deepEqual(tandem.getScanResult(), {});
  });
});

describe('a relay killed and restarted', () => {
  const RELAY = '127.0.0.154';
  const DEVICE = '127.0.0.155';
  const SERVER_KEY = 'faults-server-key-0123456789';
  const TOKEN = 'faults-token-abcdef';

  test('the device attaches again by itself and remote connects work again', { timeout: 120000 }, async (t) => {
    const dir = tmpDir(t);
    const deviceKey = path.join(dir, 'device.key');
    const probe = await startDevice(['--product-id', 'relayed', '--device-id', 'r1', '--key', deviceKey,
      '--listen', DEVICE, '--no-mdns']);
    const fingerprint = probe.info.fingerprint;
    await probe.stop();
    const config = path.join(dir, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: 'relayed', serverKeys: [SERVER_KEY] }],
      devices: [{ productId: 'relayed', deviceId: 'r1', fingerprint }],
    }), { mode: 0o600 });
    const relayArgs = ['--config', config, '--listen', `${RELAY}:5593`, '--key', path.join(dir, 'relay.key')];
    let relay = await startRelay(relayArgs);
    t.after(() => relay.stop('SIGKILL'));
    const echo = await echoService();
    t.after(() => echo.close());
    const device = await startDevice(['--product-id', 'relayed', '--device-id', 'r1', '--key', deviceKey,
      '--listen', DEVICE, '--no-mdns', '--relay', `${RELAY}:5593`, '--token', TOKEN,
      '--service', `echo=127.0.0.1:${echo.port}`]);
    t.after(() => device.stop());
    const attachments = () => (device.stderr.match(/relay: attached to/g) || []).length;
    await waitFor(() => attachments() >= 1, 'the device attaches', 15000);

    const saved = process.env.TANDEM_RELAY;
    process.env.TANDEM_RELAY = `${RELAY}:5593`;
    t.after(() => { if (saved === undefined) delete process.env.TANDEM_RELAY; else process.env.TANDEM_RELAY = saved; });

    const first = await tandem.connectToRemote('relayed', 'r1', TOKEN, SERVER_KEY, 15000);
    assert.equal(first.route, 'relay connection');
    relay.proc.kill('SIGKILL');
    await relay.exited;
    await waitFor(() => first.route === NOT_CONNECTED, 'the relayed connection says "not connected"', KEEPALIVE_BOUND_MS);
    await first.close();
    await assert.rejects(tandem.connectToRemote('relayed', 'r1', TOKEN, SERVER_KEY, 15000), /relay/i);

    relay = await startRelay(relayArgs);
    await waitFor(() => attachments() >= 2, 'the device attaches again', 45000);
    const second = await tandem.connectToRemote('relayed', 'r1', TOKEN, SERVER_KEY, 15000);
    try {
      assert.equal(second.route, 'relay connection');
      assert.equal(second.deviceFingerprint, fingerprint);
      assert.ok(await echoRoundTrip(await second.openTcpTunnel('echo'), MiB), 'bytes came back intact through the new relay');
    } finally {
      await second.close();
    }
  });
});

// Runs `source` in a fresh node process (the addon loaded from this package)
// and resolves with its exit, output and how long it took.
function child(source, env = {}, timeoutMs = 30000) {
  return new Promise((resolve) => {
    const started = Date.now();
    const p = spawn(process.execPath, ['-e', source], {
      cwd: root,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out, err, ms: Date.now() - started });
    });
  });
}

describe('threads and exits with work in flight', () => {
  const DEVICE = '127.0.0.156';
  const SILENT = '127.0.0.157';
  let device;
  let echo;
  let silent;
  before(async () => {
    echo = await echoService();
    device = await startDevice(['--product-id', 'faults', '--device-id', 'exit', '--listen', DEVICE, '--no-mdns',
      '--service', `echo=127.0.0.1:${echo.port}`]);
    // Takes TCP connections and never answers the TLS handshake: connects stay pending.
    silent = net.createServer((s) => { s.on('error', () => {}); });
    await new Promise((r) => silent.listen(5592, SILENT, r));
  });
  after(async () => {
    silent.close();
    await device.stop();
    await echo.close();
  });

  // What the worker is doing when it is terminated.
  const workerCases = [
    {
      name: 'a connect is pending',
      // The silent peer fails the handshake after the library's 10 s bound; a
      // terminate waits for the connect's worker-pool thread that long.
      settleMs: 1000,
      childTimeoutMs: 75000,
      body: `addon.connectToDirectCandidate(${JSON.stringify(SILENT)}); parentPort.postMessage('busy');`,
    },
    {
      name: 'a tunnel is open and a transfer runs',
      body: `addon.connectToDirectCandidate(${JSON.stringify(DEVICE)}, 10000).then(async (c) => {
        const port = await c.openTcpTunnel('echo');
        const s = require('net').connect(port, '127.0.0.1');
        s.on('error', () => {});
        s.on('data', () => {});
        s.write(Buffer.alloc(1 << 20));
        parentPort.postMessage('busy');
      });`,
    },
    { name: 'a close is pending', body: `addon.connectToDirectCandidate(${JSON.stringify(DEVICE)}, 10000).then((c) => { c.close(); parentPort.postMessage('busy'); });` },
  ];
  // The main thread loads the addon first, as an application would.
  const inWorkers = (body, { mainLoadsFirst = true, settleMs = 1000 } = {}) => `
    const { Worker } = require('node:worker_threads');
    ${mainLoadsFirst ? `require(${JSON.stringify(root)});` : ''}
    const body = ${JSON.stringify(`const { parentPort } = require('node:worker_threads'); const addon = require(${JSON.stringify(root)}); ${body}`)};
    (async () => {
      for (let i = 0; i < 3; i++) {
        const w = new Worker(body, { eval: true });
        await new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
        await new Promise((r) => setTimeout(r, 100));
        await w.terminate();
      }
      // The main thread's own connect still works afterwards.
      const addon = require(${JSON.stringify(root)});
      const c = await addon.connectToDirectCandidate(${JSON.stringify(DEVICE)}, 10000);
      await c.close();
      // Long enough for work a terminated worker left behind to finish.
      await new Promise((r) => setTimeout(r, ${settleMs}));
      console.log('done');
    })().catch((e) => { console.error(e); process.exit(3); });
  `;
  for (const c of workerCases) {
    test(`a worker thread terminated while ${c.name} does not crash the process`, { todo: c.todo }, async () => {
      const r = await child(inWorkers(c.body, { settleMs: c.settleMs }), {}, c.childTimeoutMs || 40000);
      assert.equal(r.signal, null, `killed by ${r.signal}: ${r.err}`);
      assert.equal(r.code, 0, r.err);
      assert.match(r.out, /done/);
    });
  }

  test('the main thread can load the addon after a worker that loaded it has ended', async () => {
    const r = await child(inWorkers(`parentPort.postMessage('busy');`, { mainLoadsFirst: false }), {}, 40000);
    assert.equal(r.signal, null, `killed by ${r.signal}: ${r.err}`);
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /done/);
  });

  const exitCases = [
    { name: 'process.exit() during a transfer', end: 'process.exit(0);' },
    { name: 'the event loop running out with a connection and a tunnel open', end: 's.destroy();' },
    { name: 'an uncaught exception', end: 'setImmediate(() => { throw new Error("boom"); });', code: 1 },
  ];
  for (const c of exitCases) {
    test(`${c.name}: no crash, no hang`, async () => {
      const r = await child(`
        const addon = require(${JSON.stringify(root)});
        (async () => {
          const kept = [];
          for (let i = 0; i < 3; i++) {
            const conn = await addon.connectToDirectCandidate(${JSON.stringify(DEVICE)}, 10000);
            kept.push(conn);
            await conn.openTcpTunnel('echo');
          }
          const s = require('net').connect(kept[0].tcpPort, '127.0.0.1');
          s.on('error', () => {});
          s.on('data', () => {});
          s.write(Buffer.alloc(4 << 20));
          await new Promise((r) => setTimeout(r, 200));
          globalThis.kept = kept;
          ${c.end}
        })();
      `, {}, 30000);
      assert.equal(r.signal, null, `ended by ${r.signal} after ${r.ms} ms: ${r.err}`);
      assert.equal(r.code, c.code ?? 0, r.err);
      assert.doesNotMatch(r.err, /terminate called|Assertion|Segmentation|Sanitizer|FATAL/);
      assert.ok(r.ms < 20000, `took ${r.ms} ms to exit`);
    });
  }
});
