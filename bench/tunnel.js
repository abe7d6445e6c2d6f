'use strict';
// Tunnel throughput and latency, measured in one run against raw loopback TCP
// and against an OpenSSH local forward (ssh -L) between the same endpoints,
// and the memory an open idle stream costs on each side.
//
//   node bench/tunnel.js [--mib N] [--rounds N]
//
// Everything runs on loopback: a node TCP source and echo server (in a
// process of their own), a
// tandem-device with --no-mdns in front of them, the addon's tunnel, and, when
// /usr/sbin/sshd exists, a throwaway sshd with its own host and user keys in a
// temporary directory.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startDevice } = require('../test/helpers/processes');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const ONE_STREAM_BYTES = opt('mib', 512) * 1024 * 1024;
const FOUR_STREAM_BYTES = ONE_STREAM_BYTES / 2;  // per stream
const ROUNDS = opt('rounds', 3);
const PINGS = 2000;
const IDLE_STREAMS = 48;  // within what one session may open at once (a share of the device's stream memory)
const DEVICE_ADDRESS = '127.0.0.81';
const SSHD = '/usr/sbin/sshd';

const started = [];
function cleanup() {
  for (const p of started) {
    try { p.kill('SIGKILL'); } catch { /* gone */ }
  }
}
process.on('exit', cleanup);

function listen(server, host = '127.0.0.1', port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

// The services run in a process of their own, as they would behind a real
// device, so that the client's reads never compete with the servers' writes.
function startServers() {
  const child = spawn(process.execPath, [__filename, '--servers'], { stdio: ['ignore', 'pipe', 'inherit'] });
  started.push(child);
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.stdout.once('data', (d) => resolve({ ...JSON.parse(d), stop: () => child.kill('SIGTERM') }));
  });
}

// Downloads `bytes` through `port`; resolves with the seconds it took.
function download(port, bytes) {
  return new Promise((resolve, reject) => {
    let got = 0;
    const t0 = process.hrtime.bigint();
    const s = net.connect({
      host: '127.0.0.1',
      port,
      onread: { buffer: Buffer.allocUnsafe(1 << 20), callback: (n) => { got += n; } },
    });
    s.on('error', reject);
    s.on('connect', () => s.write(`${bytes}\n`));
    s.on('end', () => {
      const secs = Number(process.hrtime.bigint() - t0) / 1e9;
      s.destroy();
      if (got !== bytes) reject(new Error(`got ${got} of ${bytes} bytes`));
      else resolve(secs);
    });
  });
}

// MB/s (10^6 bytes) of `streams` parallel downloads of `bytesEach`.
async function throughput(port, streams, bytesEach) {
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: streams }, () => download(port, bytesEach)));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  return (streams * bytesEach) / secs / 1e6;
}

// Round trips of a 64-byte request and its echo on one connection, in
// microseconds; the first ones warm up and are dropped.
function pings(port, count) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.setNoDelay(true);
    const msg = Buffer.alloc(64, 0x71);
    const samples = [];
    let got = 0;
    let t0;
    const send = () => { got = 0; t0 = process.hrtime.bigint(); s.write(msg); };
    s.on('error', reject);
    s.on('connect', send);
    s.on('data', (d) => {
      got += d.length;
      if (got < msg.length) return;
      samples.push(Number(process.hrtime.bigint() - t0) / 1e3);
      if (samples.length < count + 50) return send();
      s.destroy();
      resolve(samples.slice(50));
    });
  });
}

// Memory per open idle stream: `count` connections through the echo tunnel,
// each of which has carried a message both ways and then waits. KiB of RSS
// per stream, in this process (the addon's side, with node's own sockets)
// and in the device.
async function idleStreams(port, devicePid, count) {
  const rssKiB = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  const settle = () => new Promise((r) => setTimeout(r, 300));
  const echoOnce = (s) => new Promise((resolve, reject) => {
    let got = 0;
    s.on('error', reject);
    s.on('data', (d) => { got += d.length; if (got >= 1024) resolve(); });
    s.write(Buffer.alloc(1024, 0x61));
  });
  global.gc?.();
  await settle();
  const client0 = rssKiB(process.pid);
  const device0 = rssKiB(devicePid);
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect({ host: '127.0.0.1', port });
    await new Promise((resolve, reject) => { s.once('connect', resolve); s.once('error', reject); });
    sockets.push(s);
    await echoOnce(s);
  }
  global.gc?.();
  await settle();
  const result = { client: (rssKiB(process.pid) - client0) / count, device: (rssKiB(devicePid) - device0) / count };
  for (const s of sockets) s.destroy();
  await settle();
  return result;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function waitForPort(port, ms = 10000) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tryOnce = () => {
      const s = net.connect({ host: '127.0.0.1', port });
      s.once('connect', () => { s.destroy(); resolve(); });
      s.once('error', () => {
        if (Date.now() > deadline) reject(new Error(`port ${port} did not open`));
        else setTimeout(tryOnce, 50);
      });
    };
    tryOnce();
  });
}

async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

// A throwaway sshd on a loopback port; null (with the reason) when it cannot run.
async function startSshd(dir) {
  if (!fs.existsSync(SSHD)) return { why: `${SSHD} not found` };
  if (process.getuid && process.getuid() === 0 && !fs.existsSync('/run/sshd')) {
    // sshd's privilege separation directory, normally made at boot.
    fs.mkdirSync('/run/sshd', { mode: 0o755, recursive: true });
  }
  const keygen = (file) => spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', file]);
  for (const k of ['host_key', 'user_key']) {
    const r = keygen(path.join(dir, k));
    if (r.status !== 0) return { why: `ssh-keygen failed: ${r.stderr}` };
  }
  fs.copyFileSync(path.join(dir, 'user_key.pub'), path.join(dir, 'authorized_keys'));
  fs.chmodSync(path.join(dir, 'authorized_keys'), 0o600);
  const port = await freePort();
  const config = [
    `Port ${port}`,
    'ListenAddress 127.0.0.1',
    `HostKey ${path.join(dir, 'host_key')}`,
    `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`,
    `PidFile ${path.join(dir, 'sshd.pid')}`,
    'PasswordAuthentication no',
    'KbdInteractiveAuthentication no',
    'PubkeyAuthentication yes',
    'PermitRootLogin prohibit-password',
    'StrictModes no',
    'UsePAM no',
    'AllowTcpForwarding yes',
    'X11Forwarding no',
    'PrintMotd no',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'sshd_config'), `${config}\n`);
  const sshd = spawn(SSHD, ['-D', '-e', '-f', path.join(dir, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
  started.push(sshd);
  let err = '';
  sshd.stderr.on('data', (d) => { err += d; });
  try {
    await waitForPort(port, 5000);
  } catch {
    return { why: `sshd did not start: ${err.trim()}` };
  }
  return { port, dir, proc: sshd };
}

// ssh -L localPort:127.0.0.1:target; the default cipher when `cipher` is null.
async function startForward(sshd, target, cipher) {
  const localPort = await freePort();
  const a = [
    '-N', '-T', '-p', String(sshd.port), '-i', path.join(sshd.dir, 'user_key'),
    '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
    '-o', 'BatchMode=yes', '-o', 'ExitOnForwardFailure=yes',
    '-L', `127.0.0.1:${localPort}:127.0.0.1:${target}`,
  ];
  if (cipher) a.push('-c', cipher);
  a.push(`${os.userInfo().username}@127.0.0.1`);
  const ssh = spawn('ssh', a, { stdio: ['ignore', 'ignore', 'inherit'] });
  started.push(ssh);
  await waitForPort(localPort);
  return { port: localPort, stop: () => ssh.kill('SIGTERM') };
}

const fmt = (x) => x.toFixed(0).padStart(6);
const ratio = (a, b) => (a / b).toFixed(2);

async function main() {
  const servers = await startServers();
  const { sourcePort, echoPort } = servers;

  const device = await startDevice([
    '--product-id', 'bench', '--device-id', 'bench-1', '--no-mdns', '--listen', DEVICE_ADDRESS,
    '--service', `source=127.0.0.1:${sourcePort}`, '--service', `echo=127.0.0.1:${echoPort}`,
  ]);
  started.push(device.proc);
  const connection = await tandem.connectToDirectCandidate(DEVICE_ADDRESS);
  // Two connections, one tunnel each, so both services stay reachable.
  const echoConnection = await tandem.connectToDirectCandidate(DEVICE_ADDRESS);
  const sourceTunnel = await connection.openTcpTunnel('source');
  const echoTunnel = await echoConnection.openTcpTunnel('echo');

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-bench-ssh-'));
  const sshd = await startSshd(dir);
  const forwards = {};
  if (sshd.port) {
    forwards['aes128-gcm'] = {
      source: await startForward(sshd, sourcePort, 'aes128-gcm@openssh.com'),
      echo: await startForward(sshd, echoPort, 'aes128-gcm@openssh.com'),
    };
    forwards['default cipher'] = {
      source: await startForward(sshd, sourcePort, null),
      echo: await startForward(sshd, echoPort, null),
    };
  }

  console.log(`load average at the start: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} on ${os.cpus().length} CPUs`);
  console.log(`tunnel benchmark: ${ONE_STREAM_BYTES / 2 ** 20} MiB on one stream, ` +
    `${FOUR_STREAM_BYTES / 2 ** 20} MiB on each of 4 streams, best of ${ROUNDS}; ${PINGS} pings of 64 bytes`);
  if (!sshd.port) console.log(`OpenSSH comparison skipped: ${sshd.why}`);

  const rows = [['raw loopback', sourcePort, echoPort], ['tandem tunnel', sourceTunnel, echoTunnel]];
  for (const [name, f] of Object.entries(forwards)) rows.push([`ssh -L (${name})`, f.source.port, f.echo.port]);

  // Round robin over the paths, so that a change in the machine's load hits
  // every path alike; each path keeps its best round.
  const results = Object.fromEntries(rows.map(([name]) => [name, { one: 0, four: 0, samples: [] }]));
  for (let r = 0; r < ROUNDS; r++) {
    for (const [name, src] of rows) results[name].one = Math.max(results[name].one, await throughput(src, 1, ONE_STREAM_BYTES));
    for (const [name, src] of rows) results[name].four = Math.max(results[name].four, await throughput(src, 4, FOUR_STREAM_BYTES));
    for (const [name, , ech] of rows) results[name].samples.push(...await pings(ech, Math.ceil(PINGS / ROUNDS)));
  }
  for (const r of Object.values(results)) r.rtt = median(r.samples);

  console.log('\npath                         1 stream MB/s   4 streams MB/s   round trip us (median)');
  for (const [name, r] of Object.entries(results)) {
    console.log(`${name.padEnd(28)} ${fmt(r.one)}          ${fmt(r.four)}           ${r.rtt.toFixed(1).padStart(7)}`);
  }

  const raw = results['raw loopback'];
  const tun = results['tandem tunnel'];
  const gcm = results['ssh -L (aes128-gcm)'];
  const dflt = results['ssh -L (default cipher)'];
  const verdict = (ok) => (ok ? 'met' : 'MISSED');
  console.log('\nratios (this run):');
  console.log(`  tunnel / raw loopback, 1 stream:          ${ratio(tun.one, raw.one)}  (target >= 0.40: ${verdict(tun.one >= 0.40 * raw.one)})`);
  if (gcm) {
    console.log(`  tunnel / ssh aes128-gcm, 1 stream:        ${ratio(tun.one, gcm.one)}  (target >= 2: ${verdict(tun.one >= 2 * gcm.one)})`);
    console.log(`  tunnel / ssh aes128-gcm, 4 streams:       ${ratio(tun.four, gcm.four)}  (target >= 2: ${verdict(tun.four >= 2 * gcm.four)})`);
    console.log(`  tunnel / ssh default cipher, 1 stream:    ${ratio(tun.one, dflt.one)}`);
    console.log(`  tunnel / ssh default cipher, 4 streams:   ${ratio(tun.four, dflt.four)}`);
  }
  const bound = 1.5 * raw.rtt + 100;
  console.log(`  round trip: tunnel ${tun.rtt.toFixed(1)} us, direct ${raw.rtt.toFixed(1)} us, added ${(tun.rtt - raw.rtt).toFixed(1)} us ` +
    `(target < 1.5 x direct + 100 us = ${bound.toFixed(1)} us: ${verdict(tun.rtt < bound)})`);

  const idle = await idleStreams(echoTunnel, device.proc.pid, IDLE_STREAMS);
  console.log(`\nmemory per open idle stream (${IDLE_STREAMS} open, each after one 1 KiB echo): ` +
    `client ${idle.client.toFixed(1)} KiB (with node's own socket), device ${idle.device.toFixed(1)} KiB`);

  for (const f of Object.values(forwards)) { f.source.stop(); f.echo.stop(); }
  if (sshd.proc) sshd.proc.kill('SIGTERM');
  await echoConnection.close();
  await connection.close();
  await device.stop();
  servers.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

// The source: reads "N\n", sends N bytes and ends.
function sourceServer() {
  const block = Buffer.alloc(1 << 20, 0x5a);
  return net.createServer((s) => {
    s.on('error', () => {});
    let line = '';
    s.on('data', function onData(d) {
      line += d.toString('latin1');
      const nl = line.indexOf('\n');
      if (nl < 0) return;
      s.off('data', onData);
      let left = Number(line.slice(0, nl));
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, block.length);
          left -= n;
          if (!s.write(n === block.length ? block : block.subarray(0, n))) return;
        }
        s.end();
      };
      s.on('drain', pump);
      pump();
    });
  });
}

function echoServer() {
  return net.createServer((s) => {
    s.setNoDelay(true);
    s.on('error', () => {});
    s.pipe(s);
  });
}

async function serve() {
  const sourcePort = await listen(sourceServer());
  const echoPort = await listen(echoServer());
  process.stdout.write(`${JSON.stringify({ sourcePort, echoPort })}\n`);
}

function runBenchmark() {
  const guard = setTimeout(() => {
    console.error('benchmark took too long; stopping');
    cleanup();
    process.exit(2);
  }, 10 * 60 * 1000);
  guard.unref();
  main().then(() => process.exit(0), (e) => {
    console.error(e);
    cleanup();
    process.exit(1);
  });
}

if (args[0] === '--servers') serve();
else runBenchmark();
