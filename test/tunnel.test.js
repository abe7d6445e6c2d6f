'use strict';
// TCP tunnels end to end: the addon, libtandem and a real tandem-device in
// front of real TCP services on loopback.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { startDevice } = require('./helpers/processes');
const { echoThrough } = require('./helpers/echo');
const { waitFor } = require('./helpers/wait');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const DEVICE_ADDRESS = '127.0.0.61';
const DROP_ADDRESS = '127.0.0.62';
const UNKNOWN_SERVICE_TEXT = 'The device does not offer the service';
const PAGE = '<!doctype html><title>tunnel</title><p>through the tunnel</p>';

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

function closeServer(server) {
  return new Promise((resolve) => server.close(() => resolve()));
}

function get(port, urlPath = '/') {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: urlPath, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(15000, () => req.destroy(new Error(`GET ${urlPath} timed out`)));
  });
}

// Resolves with the error code of a connection attempt, or 'connected'.
function tryConnect(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve('connected'); });
    s.once('error', (e) => resolve(e.code));
  });
}

// The port's answer once it refuses, or its last answer after the bound.
async function refusedSoon(port, ms = 5000) {
  const deadline = Date.now() + ms;
  let answer;
  do {
    answer = await tryConnect('127.0.0.1', port);
    if (answer === 'ECONNREFUSED') break;
    await new Promise((r) => setTimeout(r, 20));
  } while (Date.now() < deadline);
  return answer;
}

async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await closeServer(s);
  return port;
}

describe('TCP tunnels', () => {
  let httpServer, echoServer, flakyServer;
  let httpPort, echoPort, flakyPort;
  const flakySockets = new Set();
  let device, connection;

  before(async () => {
    httpServer = http.createServer((req, res) => {
      if (req.url.startsWith('/id/')) {
        res.end(`you are ${req.url.slice(4)}`);
      } else if (req.url === '/endless') {
        // Until the client goes away; its reader decides the pace.
        const block = Buffer.alloc(64 * 1024, 0x61);
        const pump = () => { while (res.write(block)) { /* fill */ } };
        res.on('drain', pump);
        res.on('close', () => res.off('drain', pump));
        pump();
      } else {
        res.setHeader('content-type', 'text/html');
        res.end(PAGE);
      }
    });
    httpPort = await listen(httpServer);
    echoServer = net.createServer((s) => { s.on('error', () => {}); s.pipe(s); });
    echoPort = await listen(echoServer);
    flakyServer = net.createServer((s) => {
      flakySockets.add(s);
      s.on('error', () => {});
      s.on('close', () => flakySockets.delete(s));
      const block = Buffer.alloc(16 * 1024, 0x62);
      const pump = () => { while (!s.destroyed && !s.writableEnded && s.write(block)) { /* fill */ } };
      s.on('drain', pump);
      pump();
    });
    flakyPort = await listen(flakyServer);

    device = await startDevice([
      '--product-id', 'tunnel-test', '--device-id', 'dev-1', '--no-mdns', '--listen', DEVICE_ADDRESS,
      '--service', `http=127.0.0.1:${httpPort}`,
      '--service', `echo=127.0.0.1:${echoPort}`,
      '--service', `flaky=127.0.0.1:${flakyPort}`,
    ]);
    connection = await tandem.connectToDirectCandidate(DEVICE_ADDRESS);
  });

  after(async () => {
    if (connection) await connection.close();
    if (device) await device.stop();
    for (const s of flakySockets) s.destroy();
    await Promise.all([httpServer, echoServer, flakyServer].filter(Boolean).map(closeServer));
  });

  test('openTcpTunnel resolves with the port that tcpPort reports, and a page comes through it', async () => {
    const port = await connection.openTcpTunnel('http');
    assert.equal(typeof port, 'number');
    assert.ok(port > 0);
    assert.equal(connection.tcpPort, port);
    const page = await get(port);
    assert.equal(page.status, 200);
    assert.equal(page.body, PAGE);
  });

  test('the tunnel listens on 127.0.0.1 only', async () => {
    const port = await connection.openTcpTunnel('http');
    assert.equal(await tryConnect('127.0.0.1', port), 'connected');
    assert.equal(await tryConnect('127.0.0.2', port), 'ECONNREFUSED');
  });

  test('64 MiB each way arrive intact', async () => {
    const port = await connection.openTcpTunnel('echo');
    const total = 64 * 1024 * 1024;
    const r = await echoThrough(port, total);
    assert.equal(r.bytes, total);
    assert.equal(r.got, r.sent);
  });

  test('50 concurrent clients through one tunnel all get their own answer', async () => {
    const port = await connection.openTcpTunnel('http');
    const answers = await Promise.all(Array.from({ length: 50 }, (_, i) => get(port, `/id/${i}`)));
    answers.forEach((a, i) => {
      assert.equal(a.status, 200);
      assert.equal(a.body, `you are ${i}`);
    });
  });

  test('a client that stops reading does not stall another stream', async () => {
    const port = await connection.openTcpTunnel('http');
    const stalled = net.connect({ host: '127.0.0.1', port });
    let stalledBytes = 0;
    await new Promise((resolve) => stalled.once('connect', resolve));
    stalled.write('GET /endless HTTP/1.1\r\nHost: x\r\n\r\n');
    stalled.on('data', (d) => {
      stalledBytes += d.length;
      if (stalledBytes > 256 * 1024) stalled.pause();
    });
    await waitFor(() => stalled.isPaused(), 'the endless download to start');
    // With its windows full, the paused stream must leave room for others.
    await new Promise((r) => setTimeout(r, 300));
    const echoed = await Promise.all([get(port, '/id/a'), get(port, '/id/b')]);
    assert.deepEqual(echoed.map((a) => a.body), ['you are a', 'you are b']);
    const page = await get(port);
    assert.equal(page.body, PAGE);
    stalled.destroy();
  });

  test('an unknown service rejects with the library text', async () => {
    await assert.rejects(connection.openTcpTunnel('no-such-service'), (e) => {
      assert.equal(e.message, `Could not open a tunnel to the service no-such-service error: ${UNKNOWN_SERVICE_TEXT}`);
      return true;
    });
  });

  test('an explicit free port is used as given', async () => {
    const wanted = await freePort();
    const port = await connection.openTcpTunnel('http', wanted);
    assert.equal(port, wanted);
    assert.equal(connection.tcpPort, wanted);
    assert.equal((await get(wanted)).body, PAGE);
  });

  test('a port in use rejects the open', async () => {
    const squatter = net.createServer();
    const taken = await listen(squatter);
    try {
      await assert.rejects(connection.openTcpTunnel('http', taken),
        /^Error: Could not open a tunnel to the service http error: The local port is in use$/);
    } finally {
      await closeServer(squatter);
    }
  });

  test('a second open replaces the first', async () => {
    const first = await connection.openTcpTunnel('http');
    const second = await connection.openTcpTunnel('echo');
    assert.notEqual(first, second);
    assert.equal(connection.tcpPort, second);
    assert.equal(await tryConnect('127.0.0.1', first), 'ECONNREFUSED');
    const r = await echoThrough(second, 4096);
    assert.equal(r.got, r.sent);
  });

  test('closeTcpTunnel sets tcpPort to 0 and the port refuses', async () => {
    const port = await connection.openTcpTunnel('http');
    assert.equal(await connection.closeTcpTunnel(), undefined);
    assert.equal(connection.tcpPort, 0);
    assert.equal(await tryConnect('127.0.0.1', port), 'ECONNREFUSED');
  });

  test('the service going away mid-transfer ends that stream cleanly; new clients still get through', async () => {
    const port = await connection.openTcpTunnel('flaky');
    const s = net.connect({ host: '127.0.0.1', port });
    let bytes = 0;
    const ended = new Promise((resolve, reject) => {
      s.on('data', (d) => { bytes += d.length; });
      s.on('end', resolve);
      s.on('error', reject);
    });
    await waitFor(() => bytes > 1024 * 1024, 'the transfer to run');
    for (const sock of flakySockets) sock.end();  // the service hangs up mid-stream
    await ended;
    s.destroy();

    // The service itself gone: a new client is turned away, the tunnel stays.
    await closeServer(flakyServer);
    for (const sock of flakySockets) sock.destroy();
    const turnedAway = await new Promise((resolve) => {
      const c = net.connect({ host: '127.0.0.1', port });
      c.on('data', () => {});
      c.on('error', () => resolve(true));
      c.on('close', () => resolve(true));
    });
    assert.ok(turnedAway);

    flakyServer.removeAllListeners('error');
    await listen(flakyServer, flakyPort);
    const again = net.connect({ host: '127.0.0.1', port });
    let againBytes = 0;
    again.on('data', (d) => { againBytes += d.length; });
    again.on('error', () => {});
    await waitFor(() => againBytes > 64 * 1024, 'a new client to get data');
    again.destroy();
    assert.equal(connection.tcpPort, port);
  });

  test('close() with an open tunnel closes the tunnel first', async () => {
    const other = await tandem.connectToDirectCandidate(DEVICE_ADDRESS);
    const port = await other.openTcpTunnel('http');
    assert.equal((await get(port)).body, PAGE);
    await other.close();
    assert.equal(other.tcpPort, 0);
    assert.equal(await tryConnect('127.0.0.1', port), 'ECONNREFUSED');
  });
});

// A client in its own process, so that its standard error can be read: it
// opens `opens` tunnels on one connection and reports when it has.
const CHILD = `
const tandem = require(process.argv[1]);
(async () => {
  const c = await tandem.connectToDirectCandidate(process.argv[2]);
  const ports = [];
  for (let i = 0; i < Number(process.argv[3]); i++) ports.push(await c.openTcpTunnel('http'));
  process.stdout.write(JSON.stringify({ ports }) + '\\n');
  // Stay until the parent is done watching; the device ends the connection meanwhile.
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
  global.keep = c;
})().catch((e) => { process.stdout.write(JSON.stringify({ error: e.message }) + '\\n'); process.exit(1); });
`;

describe('a device that ends the connection', () => {
  let httpServer, httpPort;
  before(async () => {
    httpServer = http.createServer((req, res) => res.end(PAGE));
    httpPort = await listen(httpServer);
  });
  after(() => closeServer(httpServer));

  test('a dropped connection closes its listener and goes on reporting the port until closeTcpTunnel', async () => {
    const device = await startDevice([
      '--product-id', 'tunnel-test', '--device-id', 'dev-3', '--no-mdns', '--listen', DROP_ADDRESS,
      '--service', `http=127.0.0.1:${httpPort}`,
    ]);
    try {
      const connection = await tandem.connectToDirectCandidate(DROP_ADDRESS);
      const port = await connection.openTcpTunnel('http');
      await device.stop();
      await waitFor(() => connection.route === 'not connected', 'the connection to drop');
      assert.equal(await refusedSoon(port), 'ECONNREFUSED');
      assert.equal(connection.tcpPort, port);
      await connection.closeTcpTunnel();
      assert.equal(connection.tcpPort, 0);
      await connection.close();
    } finally {
      await device.stop();
    }
  });

  for (const opens of [1, 2]) {
    test(`after ${opens} successful open(s) standard error shows "Connection closed" ${opens} time(s)`, async () => {
      const device = await startDevice([
        '--product-id', 'tunnel-test', '--device-id', 'dev-2', '--no-mdns', '--listen', DROP_ADDRESS,
        '--service', `http=127.0.0.1:${httpPort}`,
      ]);
      const child = spawn(process.execPath, ['-e', CHILD, root, DROP_ADDRESS, String(opens)],
        { stdio: ['pipe', 'pipe', 'pipe'] });
      try {
        let stdout = '', stderr = '';
        child.stdout.on('data', (d) => { stdout += d; });
        child.stderr.on('data', (d) => { stderr += d; });
        await waitFor(() => stdout.includes('\n'), 'the child to open its tunnels', 20000);
        const report = JSON.parse(stdout);
        assert.ok(!report.error, report.error);
        assert.equal(report.ports.length, opens);
        const lastPort = report.ports[opens - 1];
        assert.equal(await tryConnect('127.0.0.1', lastPort), 'connected');

        await device.stop();
        await waitFor(() => (stderr.match(/^Connection closed$/gm) || []).length >= opens,
          `"Connection closed" ${opens} times (stderr: ${JSON.stringify(stderr)})`);
        // Give a surplus line a moment to show up before counting.
        await new Promise((r) => setTimeout(r, 300));
        assert.equal((stderr.match(/^Connection closed$/gm) || []).length, opens, stderr);
        // Losing the connection ended its tunnel too.
        assert.equal(await refusedSoon(lastPort), 'ECONNREFUSED');
      } finally {
        child.stdin.end();
        const exited = new Promise((r) => child.once('exit', r));
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
        await device.stop();
      }
    });
  }
});

// Opens `argv[3]` tunnels on each of `argv[4]` connections in turn and closes it;
// the process ends right after the last close.
const CLOSING_CHILD = `
const tandem = require(process.argv[1]);
(async () => {
  for (let round = 0; round < Number(process.argv[4]); round++) {
    const c = await tandem.connectToDirectCandidate(process.argv[2], 10000);
    for (let i = 0; i < Number(process.argv[3]); i++) await c.openTcpTunnel('http');
    await c.close();
  }
})().catch((e) => { process.stdout.write(e.message + '\\n'); process.exit(1); });
`;

describe('the application\'s own close', () => {
  const { runToEnd } = require('./helpers/processes');
  const ROUNDS = 50;
  let httpServer, httpPort, device;
  before(async () => {
    httpServer = http.createServer((req, res) => res.end(PAGE));
    httpPort = await listen(httpServer);
    device = await startDevice(['--product-id', 'tunnel-test', '--device-id', 'dev-4', '--no-mdns', '--listen', '127.0.0.63',
      '--service', `http=127.0.0.1:${httpPort}`]);
  });
  after(async () => {
    if (device) await device.stop();
    closeServer(httpServer);
  });

  // The closed event comes on the library's thread after close() resolved: each line is there before the next round.
  for (const [opens, lines] of [[1, 0], [2, 1], [3, 2]]) {
    test(`after ${opens} open(s) and close(), "Connection closed" ${lines} time(s), in each of ${ROUNDS} rounds`, async () => {
      const r = await runToEnd(process.execPath, ['-e', CLOSING_CHILD, root, '127.0.0.63', String(opens), String(ROUNDS)]);
      assert.equal(r.status, 0, r.stdout + r.stderr);
      assert.equal((r.stderr.match(/^Connection closed$/gm) || []).length, lines * ROUNDS, r.stderr);
      assert.equal(r.stderr.replace(/^Connection closed\n/gm, ''), '');
    });
  }
});
