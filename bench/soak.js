'use strict';
// Soak: cycles of connect, open a tunnel, send bytes through it and back,
// close, against one tandem-device on loopback. Every 100 cycles it prints
// RSS and open file descriptors with their growth per cycle since the
// warm-up, then a verdict line.
//
//   node bench/soak.js [--cycles 1000] [--bytes 65536] [--max-seconds 600] [--json] [--fds-only]
//
// Runs outside a network namespace too: the device does not announce itself.
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const v8 = require('node:v8');
const vm = require('node:vm');

const root = path.resolve(__dirname, '..');
const { startDevice } = require(path.join(root, 'test', 'helpers', 'processes'));

const DEVICE_ADDRESS = '127.0.0.170';
// Heaps and allocator arenas settle over the first cycles; growth counts from there.
const warmupOf = (cycles) => Math.max(1, Math.min(100, Math.floor(cycles / 10)));
// What counts as a leak: any fd growth past a few lazily opened ones, and RSS
// still climbing over the second half of the run (allocator arenas and the JS
// heap settle before that).
const FD_SLACK = 3;
const RSS_PER_CYCLE_LIMIT = 8 * 1024;

function collect() {
  if (typeof global.gc !== 'function') {
    v8.setFlagsFromString('--expose-gc');
    global.gc = vm.runInNewContext('gc');
  }
  global.gc();
}

const openFds = () => fs.readdirSync('/proc/self/fd').length;
const rss = () => process.memoryUsage().rss;

// The echo service runs in a process of its own, so that its sockets are not counted here.
function startEcho() {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, ['-e', `
      const s = require('net').createServer((c) => { c.on('error', () => {}); c.pipe(c); });
      s.listen(0, '127.0.0.1', () => console.log(s.address().port));
    `], { stdio: ['ignore', 'pipe', 'inherit'] });
    p.once('error', reject);
    p.stdout.once('data', (d) => resolve({ port: Number(String(d).trim()), stop: () => p.kill('SIGKILL') }));
  });
}

function roundTrip(port, payload) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port });
    const parts = [];
    let got = 0;
    s.on('error', reject);
    s.on('data', (d) => {
      parts.push(d);
      got += d.length;
      if (got >= payload.length) s.end();
    });
    s.on('close', () => {
      const back = Buffer.concat(parts);
      if (!back.equals(payload)) reject(new Error(`echo mismatch: ${back.length} of ${payload.length} bytes`));
      else resolve();
    });
    s.on('connect', () => s.write(payload));
  });
}

// Runs the cycles against a device of its own; `onSample` gets every 100th.
async function soak({ cycles = 1000, bytes = 65536, maxSeconds = 600, address = DEVICE_ADDRESS, fdsOnly = false, onSample = () => {} } = {}) {
  const tandem = require(root);
  const echo = await startEcho();
  const device = await startDevice(['--product-id', 'soak', '--device-id', 'soak-1', '--listen', address, '--no-mdns',
    '--service', `echo=127.0.0.1:${echo.port}`]);
  const payload = crypto.randomBytes(bytes);
  const samples = [];
  const started = Date.now();
  let done = 0;
  let base = null;
  const WARMUP = warmupOf(cycles);
  try {
    for (let i = 1; i <= cycles; i++) {
      if (Date.now() - started > maxSeconds * 1000) break;
      const c = await tandem.connectToDirectCandidate(address, 10000);
      try {
        const port = await c.openTcpTunnel('echo');
        await roundTrip(port, payload);
        await c.closeTcpTunnel();
      } finally {
        await c.close();
      }
      done = i;
      if (i === WARMUP || i % 100 === 0 || i === cycles) {
        collect();
        const s = { cycle: i, rss: rss(), fds: openFds(), seconds: (Date.now() - started) / 1000 };
        if (i === WARMUP) base = s;
        if (base && i > WARMUP) {
          s.rssPerCycle = (s.rss - base.rss) / (i - WARMUP);
          s.fdsPerCycle = (s.fds - base.fds) / (i - WARMUP);
        }
        samples.push(s);
        onSample(s);
      }
    }
  } finally {
    await device.stop();
    echo.stop();
  }
  const last = samples[samples.length - 1];
  const fdGrowth = base && last ? last.fds - base.fds : 0;
  const rssPerCycle = last && last.rssPerCycle !== undefined ? last.rssPerCycle : 0;
  // The slope from the sample nearest the middle of the run to the last one.
  const middle = samples.reduce((m, x) => (Math.abs(x.cycle - done / 2) < Math.abs(m.cycle - done / 2) ? x : m), samples[0] || {});
  const lateRssPerCycle = last && middle && last.cycle > middle.cycle ? (last.rss - middle.rss) / (last.cycle - middle.cycle) : 0;
  const ok = fdGrowth <= FD_SLACK && (fdsOnly || lateRssPerCycle <= RSS_PER_CYCLE_LIMIT) && done === cycles;
  return {
    cycles: done, asked: cycles, base, middle, last, samples, fdGrowth, rssPerCycle, lateRssPerCycle, ok,
    seconds: (Date.now() - started) / 1000,
  };
}

function parseArgs(argv) {
  const o = { cycles: 1000, bytes: 65536, maxSeconds: 600, json: false, fdsOnly: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--cycles') o.cycles = Number(argv[++i]);
    else if (argv[i] === '--bytes') o.bytes = Number(argv[++i]);
    else if (argv[i] === '--max-seconds') o.maxSeconds = Number(argv[++i]);
    else if (argv[i] === '--json') o.json = true;
    // Under AddressSanitizer RSS mostly measures its quarantine: judge descriptors only.
    else if (argv[i] === '--fds-only') o.fdsOnly = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return o;
}

const MiB = 1024 * 1024;
const fmt = (s) => `cycle ${String(s.cycle).padStart(5)}  ${s.seconds.toFixed(1).padStart(6)} s  ` +
  `RSS ${(s.rss / MiB).toFixed(1).padStart(7)} MiB  fds ${String(s.fds).padStart(4)}` +
  (s.rssPerCycle === undefined ? '  (baseline after warm-up)'
    : `  growth/cycle: RSS ${(s.rssPerCycle / 1024).toFixed(2)} KiB, fds ${s.fdsPerCycle.toFixed(4)}`);

async function main() {
  const o = parseArgs(process.argv.slice(2));
  console.log(`soak: ${o.cycles} cycles of connect, tunnel, ${o.bytes} bytes each way, close; node ${process.version}, ${os.cpus().length} cpus`);
  const r = await soak({ ...o, onSample: (s) => { if (!o.json) console.log(fmt(s)); } });
  if (o.json) console.log(JSON.stringify(r));
  const verdict = r.ok ? 'ok' : 'LEAK OR FAILURE';
  console.log(`verdict: ${verdict}: ${r.cycles}/${r.asked} cycles in ${r.seconds.toFixed(1)} s; ` +
    `fds ${r.base ? r.base.fds : '?'} -> ${r.last ? r.last.fds : '?'} (${r.fdGrowth >= 0 ? '+' : ''}${r.fdGrowth}, limit +${FD_SLACK}); ` +
    `RSS ${r.base ? (r.base.rss / MiB).toFixed(1) : '?'} -> ${r.last ? (r.last.rss / MiB).toFixed(1) : '?'} MiB ` +
    `(${(r.rssPerCycle / 1024).toFixed(2)} KiB/cycle since the warm-up; ${(r.lateRssPerCycle / 1024).toFixed(2)} KiB/cycle ` +
    `from cycle ${r.middle ? r.middle.cycle : '?'} on, limit ${o.fdsOnly ? 'none (--fds-only)' : `${RSS_PER_CYCLE_LIMIT / 1024} KiB`})`);
  return r.ok ? 0 : 1;
}

module.exports = { soak, FD_SLACK };

if (require.main === module) {
  main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
}
