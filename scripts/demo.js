'use strict';
// npm run demo [-- --keep]
//
// A device and a web page, all on loopback: starts tandem-device with an HTTP
// service, connects to it as a direct candidate, pins its fingerprint, opens a
// tunnel to the service, fetches the page through the tunnel and cleans up.
// With --keep the tunnel stays open until Ctrl-C, to try it in a browser.
// No multicast: the device does not announce itself and the connect needs none.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { daemonPath } = require('../lib/daemon.js');

const root = path.resolve(__dirname, '..');
const deviceBin = process.env.TANDEM_BIN_DIR
  ? path.join(process.env.TANDEM_BIN_DIR, 'tandem-device')
  : daemonPath('tandem-device').file || path.join(root, 'build', 'bin', 'tandem-device');
const DEVICE_PORT = 5592; // the port of every direct candidate
const ADDRESSES = Array.from({ length: 16 }, (_, i) => `127.0.0.${i + 1}`);
const LIMIT_MS = 60000;
const keep = process.argv.includes('--keep');

const PAGE = '<!doctype html><title>Tandem demo</title><h1>Hello from a Tandem device</h1>\n';

const cleanups = [];
let cleaning = null;
function cleanup() {
  if (!cleaning) {
    cleaning = (async () => {
      for (const fn of cleanups.reverse()) {
        try {
          await fn();
        } catch (e) {
          console.error(`demo: clean-up: ${e.message}`);
        }
      }
    })();
  }
  return cleaning;
}

function startWebServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end(PAGE);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }));
      resolve(server.address().port);
    });
  });
}

function portFree(host, port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen({ host, port, exclusive: true }, () => probe.close(() => resolve(true)));
  });
}

// Resolves with the device's ready line, or rejects when it exits first.
function startDevice(address, webPort) {
  const args = [
    '--product-id', 'demo-product', '--device-id', 'demo-device',
    '--no-mdns', '--listen', `${address}:${DEVICE_PORT}`,
    '--service', `http=127.0.0.1:${webPort}`,
    '--txt', 'device_name=Demo device',
  ];
  const proc = spawn(deviceBin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(t);
  };
  const ready = new Promise((resolve, reject) => {
    proc.once('error', reject);
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      try {
        const msg = JSON.parse(line);
        if (msg.event === 'ready') resolve(msg);
      } catch { /* not a JSON line */ }
    });
    exited.then(({ code, signal }) => reject(new Error(`tandem-device exited (${code ?? signal}): ${stderr.trim()}`)));
  });
  return { ready, stop };
}

// 127.0.0.1:5592 may be taken (a device already running here): then the next loopback address.
async function startDeviceSomewhere(webPort) {
  let lastError = null;
  for (const address of ADDRESSES) {
    if (!(await portFree(address, DEVICE_PORT))) continue;
    const device = startDevice(address, webPort);
    try {
      const info = await device.ready;
      cleanups.push(device.stop);
      return { address, info };
    } catch (e) {
      lastError = e;
      await device.stop();
    }
  }
  throw new Error(`no loopback address with port ${DEVICE_PORT} free for the device${lastError ? `: ${lastError.message}` : ''}`);
}

function fetchPage(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/', agent: false, headers: { connection: 'close' } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error('no answer through the tunnel in 10 s')));
    req.on('error', reject);
  });
}

async function demo() {
  if (!fs.existsSync(deviceBin)) {
    throw new Error(`${deviceBin} is not built; run "npm install" (or "npx cmake-js compile") first`);
  }
  const { connectToDirectCandidate } = require('..');
  const { connectPinned } = require('../helpers.js');

  const webPort = await startWebServer();
  console.log(`web server:         http://127.0.0.1:${webPort}/ (reachable only through the device)`);

  const { address, info } = await startDeviceSomewhere(webPort);
  console.log(`device:             ${info.productId}/${info.deviceId} on ${address}:${DEVICE_PORT}`);
  console.log(`device says its fingerprint is ${info.fingerprint}`);

  // The device printed its fingerprint; pinning it is how a client knows it reached that device.
  const connection = await connectPinned(connectToDirectCandidate, [address, 10000], info.fingerprint);
  cleanups.push(() => connection.close());
  console.log(`connected:          ${connection.route}`);
  console.log(`device fingerprint: ${connection.deviceFingerprint} (pinned: matches)`);
  console.log(`client fingerprint: ${connection.clientFingerprint} (a fresh key for this connection)`);

  const port = await connection.openTcpTunnel('http');
  console.log(`tunnel:             http://127.0.0.1:${port}/ -> service "http" of the device`);
  const page = await fetchPage(port);
  console.log(`page (HTTP ${page.status}):`);
  console.log(page.body.trimEnd());

  if (keep) {
    console.log('Open the tunnel URL in a browser; press Ctrl-C to close everything.');
    await new Promise(() => {});
  }
  await connection.closeTcpTunnel();
  console.log('tunnel closed');
}

let exiting = false;
async function finish(code) {
  if (exiting) return;
  exiting = true;
  await cleanup();
  console.log(code === 0 ? 'done: everything the demo started is stopped' : 'demo stopped; everything it started is stopped');
  process.exit(code);
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (exiting) return;
    console.log(`\n${signal}: cleaning up`);
    finish(signal === 'SIGINT' ? 130 : 143);
  });
}

// Bounds the run (and keeps the process alive while the addon works); --keep waits for Ctrl-C instead.
if (!keep) {
  setTimeout(() => {
    console.error(`demo: not finished in ${LIMIT_MS / 1000} s`);
    finish(1);
  }, LIMIT_MS);
}

demo().then(
  () => finish(0),
  (e) => {
    console.error(`demo failed: ${String(e.message).trimEnd()}`);
    finish(1);
  },
);
