'use strict';
// Connect benchmark, on loopback only:
//  1. latency of connectToDirectCandidate to resolution, against a bare TLS 1.3
//     handshake with node:tls (same groups X25519/P-256, P-256 certificates on
//     both sides, the server in its own process like the device), as a ratio;
//  2. memory per open idle connection over 200 connections (client and device);
//  3. connects per second with 4 and with 16 worker threads (UV_THREADPOOL_SIZE,
//     set in a child process).
// Usage: node bench/connect.js [--rounds N]
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');

const root = path.resolve(__dirname, '..');
const { startDevice } = require(path.join(root, 'test', 'helpers', 'processes'));

const DEVICE_ADDRESS = '127.0.0.41';
const TLS_ADDRESS = '127.0.0.42';
const TLS_PORT = 5594;

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const ROUNDS = arg('--rounds', 200);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const rssKiB = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A P-256 key and self-signed certificate from the openssl command.
function p256Pair(dir, name) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.crt`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${name}`], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

async function bareTlsLatency(rounds) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-bench-'));
  const server = p256Pair(dir, 'server');
  const client = p256Pair(dir, 'client');
  const serverCode = `
    const tls = require('node:tls');
    const fs = require('node:fs');
    const s = tls.createServer({
      key: fs.readFileSync(${JSON.stringify(path.join(dir, 'server.key'))}),
      cert: fs.readFileSync(${JSON.stringify(path.join(dir, 'server.crt'))}),
      minVersion: 'TLSv1.3', maxVersion: 'TLSv1.3', ecdhCurve: 'X25519:P-256',
      ALPNProtocols: ['tandem/1'], requestCert: true, rejectUnauthorized: false,
    }, (sock) => { sock.on('error', () => {}); sock.end(); });
    s.listen(${TLS_PORT}, ${JSON.stringify(TLS_ADDRESS)}, () => console.log('ready'));
    setTimeout(() => process.exit(0), 120000).unref();`;
  const child = spawn(process.execPath, ['-e', serverCode], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((r) => child.stdout.once('data', r));
  const one = () => new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const s = tls.connect({
      host: TLS_ADDRESS, port: TLS_PORT, key: client.key, cert: client.cert,
      minVersion: 'TLSv1.3', maxVersion: 'TLSv1.3', ecdhCurve: 'X25519:P-256',
      ALPNProtocols: ['tandem/1'], rejectUnauthorized: false,
    }, () => {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      s.on('error', () => {});
      s.destroy();
      resolve(ms);
    });
    s.on('error', reject);
  });
  const times = [];
  for (let i = 0; i < 10; i++) await one();  // warm up
  for (let i = 0; i < rounds; i++) times.push(await one());
  child.kill();
  fs.rmSync(dir, { recursive: true, force: true });
  return median(times);
}

async function tandemLatency(tandem, rounds) {
  const one = async () => {
    const t0 = process.hrtime.bigint();
    const c = await tandem.connectToDirectCandidate(DEVICE_ADDRESS);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    await c.close();
    return ms;
  };
  for (let i = 0; i < 10; i++) await one();
  const times = [];
  for (let i = 0; i < rounds; i++) times.push(await one());
  return median(times);
}

async function idleMemory(tandem, dev, count) {
  global.gc?.();
  await sleep(200);
  const client0 = rssKiB(process.pid);
  const device0 = rssKiB(dev.proc.pid);
  const open = [];
  for (let i = 0; i < count; i++) open.push(await tandem.connectToDirectCandidate(DEVICE_ADDRESS));
  await sleep(500);
  global.gc?.();
  const client1 = rssKiB(process.pid);
  const device1 = rssKiB(dev.proc.pid);
  for (const c of open) await c.close();
  return { client: (client1 - client0) / count, device: (device1 - device0) / count };
}

// Runs in a child: `count` connects with `parallel` in flight, each closed at once.
const rateChild = `
  const tandem = require(${JSON.stringify(root)});
  const [count, parallel] = process.argv.slice(1).map(Number);
  (async () => {
    let next = 0;
    const worker = async () => {
      while (next < count) {
        next++;
        const c = await tandem.connectToDirectCandidate(${JSON.stringify(DEVICE_ADDRESS)});
        await c.close();
      }
    };
    const t0 = process.hrtime.bigint();
    await Promise.all(Array.from({ length: parallel }, worker));
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    console.log(JSON.stringify({ perSecond: count / s }));
  })().catch((e) => { console.error(e.message); process.exit(1); });`;

function connectRate(threads, count) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', rateChild, String(count), String(threads * 2)], {
      env: { ...process.env, UV_THREADPOOL_SIZE: String(threads) },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`rate child exited with ${code}`));
      resolve(JSON.parse(out).perSecond);
    });
  });
}

async function main() {
  const tandem = require(root);
  const dev = await startDevice(['--product-id', 'bench', '--device-id', 'bench-1', '--listen', DEVICE_ADDRESS,
    '--no-mdns', '--max-connections', '1024']);
  try {
    const ours = await tandemLatency(tandem, ROUNDS);
    const bare = await bareTlsLatency(ROUNDS);
    console.log(`connect latency (median of ${ROUNDS}): connectToDirectCandidate ${ours.toFixed(3)} ms, ` +
      `bare TLS 1.3 handshake ${bare.toFixed(3)} ms, ratio ${(ours / bare).toFixed(2)} (target <= 2)`);

    const mem = await idleMemory(tandem, dev, 200);
    console.log(`memory per open idle connection (200 open): client ${mem.client.toFixed(1)} KiB, ` +
      `device ${mem.device.toFixed(1)} KiB`);

    for (const threads of [4, 16]) {
      const rate = await connectRate(threads, 400);
      console.log(`connects per second with ${threads} worker threads: ${rate.toFixed(0)}`);
    }
  } finally {
    await dev.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
