'use strict';
// The relay at scale, in one run: many devices attached from one load
// generator process (build/bin/tandem-relay-load, one device key, many
// listed devices), then
//   - the attach storm: attaches per second and the cores the relay kept
//     busy (its CPU time over the wall time), with one I/O thread and with
//     --threads (default: one per core);
//   - the relay's RSS per idle attachment once all are attached;
//   - splice throughput and connect latency against a direct connection,
//     through the loaded relay (the measurement of bench/relay.js);
//   - the time until every device is attached again after a relay restart,
//     with the devices' own backoff and jitter.
//
//   node bench/relay-scale.js [--devices N] [--threads T] [--no-single] [--mib N] [--rounds N]
//        [--connects N] [--max-handshakes N] [--relay-bin FILE [--no-per-source]] [--timeout S]
//
// --relay-bin runs another tandem-relay build (one without --threads gets no
// thread flag and no single-thread storm; --no-per-source leaves out the
// per-source handshake limit, which older builds do not know). Everything runs on loopback in a
// private network namespace (the script re-runs itself there, as root when it
// can, so that it may raise the file limits and widen the source ports).
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { inNamespace, runInNamespace } = require('../scripts/netns');

if (!inNamespace()) process.exit(runInNamespace());

const { bin, startDaemon } = require('../test/helpers/processes');
const { measureSplices, printSplices, makeDeviceKey, PRODUCT, DEVICE } = require('./relay');

const args = process.argv.slice(2);
const has = (name) => args.includes(`--${name}`);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const DEVICES = Number(opt('devices', 4000));
const THREADS = Number(opt('threads', os.availableParallelism ? os.availableParallelism() : os.cpus().length));
const MAX_HANDSHAKES = Number(opt('max-handshakes', 1024));
const TIMEOUT_MS = Number(opt('timeout', 180)) * 1000;  // for each storm and each re-attachment
const RELAY_BIN = opt('relay-bin', bin('tandem-relay'));
const LISTEN = '0.0.0.0:5593';
// Several addresses of the one relay: each gives the kernel its own source ports.
const TARGETS = [1, 2, 3, 4].map((i) => `127.0.0.${80 + i}:5593`);
const BENCH_RELAY = '127.0.0.81:5593';
const FILES = Math.max(65536, 2 * DEVICES + 4096);
const TICK = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim()) || 100;

const help = spawnSync(RELAY_BIN, ['--help']);
const supportsThreads = `${help.stdout}${help.stderr}`.includes('--threads');

// CPU seconds (user and system) of a process so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICK;
}

// CPU seconds of each thread of a process, by thread id.
function threadSeconds(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try { out.set(tid, cpuSeconds(`${pid}/task/${tid}`)); } catch { /* ended */ }
  }
  return out;
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Where we are root, lift the limits that a few thousand connections meet.
function prepareNamespace() {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  if (!root) return 'not root: file and port limits as they are';
  try {
    fs.writeFileSync('/proc/sys/net/ipv4/ip_local_port_range', '1024 65535');
  } catch (e) {
    return `cannot widen the source ports: ${e.message}`;
  }
  // Our hard file limit, which the relay and the generator inherit and raise their soft limits to.
  const r = spawnSync('prlimit', ['--pid', String(process.pid), `--nofile=${FILES}:${FILES}`]);
  const hard = spawnSync('sh', ['-c', 'ulimit -Hn']).stdout.toString().trim();
  const note = r.status === 0 ? '' : ` (could not raise it to ${FILES}: ${String(r.stderr).trim()})`;
  return `source ports 1024-65535, hard file limit ${hard}${note}`;
}

function startRelayProcess(config, keyFile, threads) {
  const relayArgs = ['--config', config, '--listen', LISTEN, '--key', keyFile];
  if (threads && supportsThreads) relayArgs.push('--threads', String(threads));
  return startDaemon(RELAY_BIN, relayArgs, { timeoutMs: 20000 });
}

function startLoad(keyFile, devices) {
  const proc = spawn(bin('tandem-relay-load'), [
    '--relay', TARGETS.join(','), '--key', keyFile, '--product-id', PRODUCT, '--devices', String(devices),
    '--prefix', 'load-', '--threads', String(THREADS), '--parallel', String(MAX_HANDSHAKES)],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const waiters = [];
  const events = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    let m;
    try { m = JSON.parse(l); } catch { return; }
    events.push(m);
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  return {
    proc,
    // The next event of this kind after `from` events were seen.
    async next(event, from, timeoutMs) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = events.slice(from).find((e) => e.event === event);
        if (found) return found;
        if (proc.exitCode !== null) throw new Error(`the load generator exited: ${stderr}`);
        if (Date.now() > deadline) return null;
        await Promise.race([new Promise((r) => waiters.push(r)), sleep(500)]);
      }
    },
    get seen() { return events.length; },
    get progress() { return stderr.trim().split('\n').pop(); },
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

// One attach storm of DEVICES against a fresh relay with `threads` threads.
// Leaves the relay and the generator running when `keep` is true.
async function storm(config, relayKey, deviceKey, threads, keep) {
  const relay = await startRelayProcess(config, relayKey, threads);
  const { pid } = relay.proc;
  await sleep(500);
  const rssBefore = rssKiB(pid);
  const cpu0 = cpuSeconds(pid);
  const threads0 = threadSeconds(pid);
  const t0 = process.hrtime.bigint();
  const load = startLoad(deviceKey, DEVICES);
  const attached = await load.next('attached', 0, TIMEOUT_MS);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(pid) - cpu0;
  // Whether the generator, not the relay, was what held the rate back.
  const loadCores = cpuSeconds(load.proc.pid) / wall;
  const perThread = [...threadSeconds(pid)].map(([tid, s]) => (s - (threads0.get(tid) || 0)) / wall);
  const result = {
    threads: supportsThreads ? threads : 1,
    attached: Boolean(attached),
    progress: load.progress,
    seconds: attached ? attached.ms / 1000 : wall,
    cores: cpu / wall,
    loadCores,
    busyThreads: perThread.filter((x) => x >= 0.5).length,
    rssBefore,
    relay,
    load,
  };
  result.rate = attached ? DEVICES / result.seconds : NaN;
  if (!keep) {
    await load.stop();
    await relay.stop('SIGTERM', 20000);
  }
  return result;
}

function printStorm(s) {
  const label = `attach storm, ${DEVICES} devices, ${s.threads} I/O thread${s.threads === 1 ? '' : 's'}`;
  if (!s.attached) {
    console.log(`${label}: not all attached within ${TIMEOUT_MS / 1000} s (${s.progress})`);
    return;
  }
  console.log(`${label}: ${s.seconds.toFixed(2)} s, ${s.rate.toFixed(0)} attaches/s, ` +
    `relay CPU ${s.cores.toFixed(2)} cores busy (threads at least half busy: ${s.busyThreads}), ` +
    `load generator ${s.loadCores.toFixed(2)} cores`);
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-relay-scale-'));
  const cleanup = [];
  try {
    console.log(`relay-scale: ${DEVICES} devices, generator and relay on ${os.cpus().length} cores ` +
      `(load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}); ${prepareNamespace()}`);
    console.log(`relay: ${RELAY_BIN}${supportsThreads ? '' : ' (no --threads)'}`);
    const deviceKey = path.join(tmp, 'device.key');
    const fingerprint = makeDeviceKey(deviceKey);
    const relayKey = path.join(tmp, 'relay.key');
    const serverKey = crypto.randomBytes(32).toString('hex');
    const devices = [{ productId: PRODUCT, deviceId: DEVICE, fingerprint }];
    for (let i = 0; i < DEVICES; i++) devices.push({ productId: PRODUCT, deviceId: `load-${i}`, fingerprint });
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [serverKey] }],
      devices,
      limits: {
        maxAttachments: DEVICES + 16,
        maxHandshakes: MAX_HANDSHAKES,
        // Every device of the generator comes from one address.
        ...(has('no-per-source') ? {} : { maxHandshakesPerSource: MAX_HANDSHAKES }),
      },
    }), { mode: 0o600 });

    let single;
    if (supportsThreads && !has('no-single') && THREADS !== 1) {
      single = await storm(config, relayKey, deviceKey, 1, false);
      printStorm(single);
    }
    const s = await storm(config, relayKey, deviceKey, THREADS, true);
    let { relay } = s;
    const { load } = s;
    cleanup.push(() => load.stop(), () => relay.stop('SIGKILL'));
    printStorm(s);
    if (single && single.attached && s.attached) {
      console.log(`ratio attach rate, ${s.threads} threads / 1 thread: ${(s.rate / single.rate).toFixed(2)}`);
    }
    if (!s.attached) return;

    // Idle: the attachments only ping, and the relay has had its look at the
    // heap the storm left behind (every 5 s, and once more after the last connections).
    await sleep(12000);
    const rss = rssKiB(relay.proc.pid);
    console.log(`relay RSS: ${(s.rssBefore / 1024).toFixed(1)} MiB before, ${(rss / 1024).toFixed(1)} MiB with ` +
      `${DEVICES} idle attachments: ${((rss - s.rssBefore) / DEVICES).toFixed(2)} KiB per attachment ` +
      `(load generator ${(rssKiB(load.proc.pid) / 1024).toFixed(0)} MiB)`);

    console.log(`splices through the relay holding ${DEVICES} attachments:`);
    printSplices(await measureSplices({
      relay: BENCH_RELAY, relayHandle: relay, keyFile: deviceKey, serverKey,
      mib: Number(opt('mib', 128)), rounds: Number(opt('rounds', 3)), connects: Number(opt('connects', 20)),
    }));

    // Restart: every device notices, backs off and comes back.
    const seen = load.seen;
    await relay.stop('SIGTERM', 20000);
    relay = await startRelayProcess(config, relayKey, THREADS);
    const again = await load.next('reattached', seen, TIMEOUT_MS);
    if (again) {
      console.log(`re-attach after a relay restart: all ${DEVICES} devices attached again ` +
        `${(again.ms / 1000).toFixed(2)} s after the first noticed the loss`);
    } else {
      console.log(`re-attach after a relay restart: not all within ${TIMEOUT_MS / 1000} s (${load.progress})`);
    }
  } finally {
    for (const c of cleanup.reverse()) await c();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
