'use strict';
// The attacks of test/hostile.test.js with their figures: what a legitimate
// client sees while each runs, and what the attack costs the daemon.
//
//   node bench/hostile.js [--base DIR] [--rounds N] [--only WORD] [--redis bulk,array]
//
// WORD "no token" runs the connects of a server-key holder without a token and
// the guesses from many sources; "a byte per" the trickle after a burst.
//
// DIR is a package root whose build (build/bin daemons and the addon) is
// measured instead of this one, so that a run against an older checkout
// gives the "before" figures; the attackers are always this checkout's.
// WORD runs only the attacks whose line names it (e.g. KeyUpdate). Everything runs on loopback inside a private
// network namespace (the script re-runs itself there). The figures are
// wall-clock times on a shared machine: compare runs made at the same time.
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { inNamespace, runInNamespace } = require('../scripts/netns');

if (!inNamespace()) process.exit(runInNamespace());

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const base = path.resolve(opt('base', path.resolve(__dirname, '..')));
const rounds = Number(opt('rounds', 5));
const only = opt('only', '');
process.env.TANDEM_BIN_DIR = path.join(base, 'build', 'bin');
const tandem = require(base);
const { startDevice, startRelay } = require('../test/helpers/processes');
const { startFakeDevice, T } = require('../test/helpers/fake-device');
const { cpuSeconds, connectionFlood, spliceFlood, delayForwarder, halfClientHello, floodingRelay, protocolErrors, relayImpostor, silentSockets, relayConnect, relayedHello, rawSession, opens, rssMiB, timed, sleep } = require('../test/helpers/attacks');

const PRODUCT = 'hostile-bench';
const SERVER_KEY = crypto.randomBytes(24).toString('hex');
const TOKEN = crypto.randomBytes(24).toString('hex');
const DEVICE = '127.0.0.120';
const RELAY_HOST = '127.0.0.121';
const FAKE = '127.0.0.122';
const FLOODING_DEVICE = '127.0.0.123';
const FLOOD_SECONDS = 10;
const FLOOD = path.resolve(__dirname, '..', 'build', 'bin', 'tandem-keyupdate-flood');
const RELAY = `${RELAY_HOST}:5593`;
const CAP_MS = 15000;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function connectTimes(connect) {
  const ms = [];
  let failures = 0;
  for (let i = 0; i < rounds; i++) {
    const r = await timed(async () => { const c = await connect(); await c.close(); });
    if (r.error) failures++;
    ms.push(r.ms);
  }
  return `median ${median(ms).toFixed(0)} ms, ${failures}/${rounds} failed`;
}
const direct = () => tandem.connectToDirectCandidate(DEVICE, CAP_MS);
const remote = () => { process.env.TANDEM_RELAY = RELAY; return tandem.connectToRemote(PRODUCT, 'dev', TOKEN, SERVER_KEY, CAP_MS); };
const line = (what, figure) => console.log(`${what.padEnd(64)} ${figure}`);
const wanted = (what) => what.includes(only);

// Holding the server key, one source guesses tokens through the relay: each
// guess is a relayed connect with a wrong token proof. Then a relayed client
// from another source, and one on the LAN.
async function tokenGuessing() {
  const guesses = { 3: 0, closed: 0, other: 0 };
  const guessStart = Date.now();
  while (Date.now() - guessStart < 3000) {
    const r = await relayedHello({ host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev',
      serverKey: SERVER_KEY, localAddress: '127.0.211.9', timeoutMs: 2000 });
    guesses[r in guesses ? r : 'other']++;
    if (r !== 3) await sleep(5);
  }
  line('device, one source guessing tokens through the relay for 3 s',
    `${(guesses[3] / 3).toFixed(1)} rejected tokens/s, ${guesses.closed} closed before TLS, ${guesses.other} other`);
  line('  meanwhile from another source: remote connect', await connectTimes(remote));
  line('  and on the LAN: direct connect', await connectTimes(direct));
}

// A legitimate client 100 ms away (a delay forwarder, 50 ms each way) while
// many sources flood the device's or the relay's pending handshakes, as
// fast as in the field: connects that succeeded, and their median time
// against the same client's idle one.
async function slowClient(device, relay) {
  const RTT = 100;
  const SECONDS = 8;
  const toDevice = await delayForwarder({ listen: { host: '127.0.0.140', port: 5592 }, to: { host: DEVICE, port: 5592 },
    delayMs: RTT / 2, localAddress: '127.0.5.1' });
  const toRelay = await delayForwarder({ listen: { host: '127.0.0.141', port: 5593 }, to: { host: RELAY_HOST, port: 5593 },
    delayMs: RTT / 2, localAddress: '127.0.6.1' });
  const far = () => tandem.connectToDirectCandidate('127.0.0.140', CAP_MS);
  const farRemote = () => { process.env.TANDEM_RELAY = '127.0.0.141:5593'; return tandem.connectToRemote(PRODUCT, 'dev', TOKEN, SERVER_KEY, CAP_MS); };
  const tries = async (connect, ms) => {
    const times = [];
    let ok = 0, n = 0;
    const start = Date.now();
    while (Date.now() - start < ms) {
      n++;
      const r = await timed(async () => (await connect()).close());
      if (!r.error) { ok++; times.push(r.ms); }
      await sleep(100);
    }
    return { ok, n, median: times.length ? median(times) : NaN };
  };
  const say = (r, idle) => `${r.ok}/${r.n} connected, median ${r.median.toFixed(0)} ms` + (idle ? ` (idle ${idle.median.toFixed(0)} ms)` : '');
  try {
    const idle = await tries(far, 2000);
    const idleRemote = await tries(farRemote, 2000);
    line(`no attack: direct connect ${RTT} ms away`, say(idle));
    line(`no attack: remote connect ${RTT} ms from the relay`, say(idleRemote));
    const attacks = [
      ['device: silent sockets from 1,000 sources over 200 /24s at 500/s', DEVICE, 5592, { perSecond: 500, sources: 1000, spread: true }, far, idle, device],
      ['device: half a ClientHello from 4 sources at 3,000/s', DEVICE, 5592, { perSecond: 3000, sources: 4, first: halfClientHello() }, far, idle, device],
      ['device: half a ClientHello from 1,000 sources over 200 /24s at 3,000/s', DEVICE, 5592,
        { perSecond: 3000, sources: 1000, spread: true, first: halfClientHello() }, far, idle, device],
      ['relay: half a ClientHello from 16 sources at 2,000/s', RELAY_HOST, 5593, { perSecond: 2000, sources: 16, first: halfClientHello() }, farRemote, idleRemote, relay],
    ];
    for (const [what, host, port, shape, connect, idleOf, daemon] of attacks) {
      const rss0 = rssMiB(daemon.proc.pid);
      let fds = 0;
      const watch = setInterval(() => { fds = Math.max(fds, openFds(daemon.proc.pid)); }, 100);
      const floodDone = connectionFlood({ host, port, ms: SECONDS * 1000, ...shape });
      await sleep(1000);
      const r = await tries(connect, (SECONDS - 1.5) * 1000);
      const f = await floodDone;
      clearInterval(watch);
      f.close();
      line(what, `${say(r, idleOf)}; ${f.opened} opened; RSS ${rss0.toFixed(0)} -> ${rssMiB(daemon.proc.pid).toFixed(0)} MiB, at most ${fds} fds`);
      await sleep(3500);
    }
  } finally {
    toDevice.close();
    toRelay.close();
  }
}

// A relay that sends its attached device `open` after `open` naming a relay
// not on the device's list: how much does the device log?
async function openFlood() {
  const fake = await floodingRelay({ host: '127.0.0.131', ms: 3000 });
  const dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'open-dev', '--listen', '127.0.0.132', '--no-mdns',
    '--relay', '127.0.0.131:5593', '--token', TOKEN]);
  try {
    for (let i = 0; i < 200 && !fake.state.attached; i++) await sleep(20);
    const before = Buffer.byteLength(dev.stderr);
    await sleep(3500);
    const logged = Buffer.byteLength(dev.stderr) - before;
    line('device, a relay sending "open" for a foreign relay for 3 s: log',
      `${fake.state.sent} frames sent, ${(logged / 1024).toFixed(0)} KiB logged, ` +
      `${dev.stderr.split('ignored a request').length - 1} lines about them`);
  } finally {
    await dev.stop();
    fake.close();
  }
}

// A listed device that attaches and then asks for key update after key
// update, a ping after each, never reading: how long does the relay keep it?
async function attachmentFlood(relay, floodKey) {
  const cpu0 = cpuSeconds(relay.proc.pid);
  const f = flood(['--attach', RELAY, '--key', floodKey, '--product-id', PRODUCT, '--device-id', 'flood-dev']);
  const seen = await whileFlooding(() => rssMiB(relay.proc.pid), remote);
  const stats = await f.done;
  line(`relay, an attached device flooding KeyUpdates and pings for ${FLOOD_SECONDS} s`,
    `${stats.keyUpdates} key updates sent on ${stats.connections} attachments, ${stats.dropped} dropped by the relay, ` +
    `at most ${stats.mostOnOne} on one; relay ${((cpuSeconds(relay.proc.pid) - cpu0) / FLOOD_SECONDS).toFixed(2)} cores`);
  line('  meanwhile: remote connect', seen.connects);
}

const openFds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// A device short of descriptors: one held at a limit of 64 with 80 silent
// sockets (does its accept loop spin?), one started with the usual soft
// limit of 1024 under sessions that break the protocol after their hello and
// linger (do streams still open?).
async function descriptors(web) {
  const at = '127.0.0.130';
  const args = ['--product-id', PRODUCT, '--device-id', 'fd-dev', '--listen', at, '--no-mdns',
    '--service', `web=127.0.0.1:${web.address().port}`];
  const connectTo = () => tandem.connectToDirectCandidate(at, CAP_MS);
  let dev = await startDevice(args);
  try {
    require('node:child_process').spawnSync('prlimit', ['--pid', String(dev.proc.pid), '--nofile=64:64']);
    const cpu0 = cpuSeconds(dev.proc.pid);
    const held = await silentSockets({ host: at, port: 5592, count: 80, sources: 8 });
    await sleep(2000);
    const cores = (cpuSeconds(dev.proc.pid) - cpu0) / 2;
    const meanwhile = await timed(async () => (await connectTo()).close());
    held.close();
    const after = await timed(async () => (await connectTo()).close());
    line('device at a file limit of 64, 80 silent sockets: device CPU',
      `${cores.toFixed(2)} cores; a direct connect meanwhile ${meanwhile.error ? 'failed' : 'took'} ${meanwhile.ms.toFixed(0)} ms, ` +
      `after ${after.error ? 'failed' : `${after.ms.toFixed(0)} ms`}`);
  } finally { await dev.stop(); }

  dev = await require('../test/helpers/processes').startDaemon('/usr/bin/prlimit',
    ['--nofile=1024:20000', path.join(base, 'build', 'bin', 'tandem-device'), ...args]);
  try {
    const pid = dev.proc.pid;
    const rss0 = rssMiB(pid);
    let mostFds = 0;
    const watch = setInterval(() => { try { mostFds = Math.max(mostFds, openFds(pid)); } catch { /* ended */ } }, 50);
    let opened = 0, tried = 0;
    const t0 = Date.now();
    const attack = protocolErrors({ host: at, ms: 5000, concurrency: 48 });
    while (Date.now() - t0 < 5000) {
      tried++;
      const r = await timed(async () => {
        const c = await connectTo();
        try {
          const port = await c.openTcpTunnel('web');
          await new Promise((resolve, reject) => {
            const s = net.connect({ host: '127.0.0.1', port });
            let got = '';
            s.on('data', (d) => { got += d; }); s.on('end', () => (got === 'ok' ? resolve() : reject(new Error('short'))));
            s.on('error', reject);
          });
        } finally { await c.close().catch(() => {}); }
      });
      if (!r.error) opened++;
      await sleep(200);
    }
    const made = await attack;
    const rssPeak = rssMiB(pid);
    await sleep(3000);
    clearInterval(watch);
    const stderr = dev.stderr;
    line(`device with a soft file limit of 1024, ${(made / 5).toFixed(0)} protocol errors/s for 5 s: streams`,
      `${opened}/${tried} tunnels fetched; at most ${mostFds} fds; RSS ${rss0.toFixed(1)} -> ${rssPeak.toFixed(1)} -> ` +
      `${rssMiB(pid).toFixed(1)} MiB 3 s after; log ${(Buffer.byteLength(stderr) / 1024).toFixed(0)} KiB, ` +
      `${stderr.split('Operation aborted').length - 1} "Operation aborted"`);
  } finally { await dev.stop(); }
}

// Two relays of a fleet on a Redis that turns hostile for POISON_SECONDS:
// every reply it starts is a length header of gigabytes, then junk. A
// client at B for the device attached at A, and one at A, every 500 ms.
async function hostileRedis(tmp, keyFile, fingerprint) {
  const redis = require('../test/helpers/redis');
  const { startHostileRedis } = require('../test/helpers/hostile-redis');
  if (!redis.available()) return line('hostile Redis', 'skipped: redis-server is not installed');
  const POISON_SECONDS = 3;
  const store = await redis.startRedis({ dir: path.join(tmp, 'redis'), port: await redis.freePort(), relayPassword: 'bench-REDISPASSWORD-0123' });
  const stops = [() => store.stop()];
  try {
    const reg = (a, input) => require('node:child_process').spawnSync(path.join(base, 'build', 'bin', 'tandem-relay'),
      ['registry', '--redis', store.url, ...a], { input });
    reg(['add-product', PRODUCT], `${SERVER_KEY}\n`);
    reg(['add-device', PRODUCT, 'fleet-dev', fingerprint]);
    const hostile = await startHostileRedis({ host: '127.0.0.125', upstream: { host: '127.0.0.1', port: Number(new URL(store.url).port) } });
    stops.push(() => hostile.close());
    const limits = path.join(tmp, 'limits.json');
    fs.writeFileSync(limits, JSON.stringify({ products: [], devices: [], limits: { pingIntervalMs: 500, spliceTimeoutMs: 3000 } }), { mode: 0o600 });
    const at = { a: '127.0.0.126:5593', b: '127.0.0.127:5593' };
    const relays = {};
    for (const [n, listen] of Object.entries(at)) {
      relays[n] = await startRelay(['--redis', hostile.url, '--config', limits, '--listen', listen]);
      stops.push(() => relays[n].stop());
    }
    const dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'fleet-dev', '--key', keyFile, '--listen', '127.0.0.128',
      '--no-mdns', '--token', TOKEN, '--relay', at.a, '--relay', at.b]);
    stops.push(() => dev.stop());
    for (let i = 0; i < 300 && !relays.a.stderr.includes('attached from'); i++) await sleep(20);
    const via = (relayAt) => { process.env.TANDEM_RELAY = relayAt; return tandem.connectToRemote(PRODUCT, 'fleet-dev', TOKEN, SERVER_KEY, 5000); };
    const tries = async (relayAt, ms) => {
      const seen = { served: 0, refused: 0, timedOut: 0, times: [], why: new Set() };
      const start = Date.now();
      while (Date.now() - start < ms) {
        const r = await timed(() => via(relayAt));
        seen.times.push(r.ms);
        if (r.value) { seen.served++; await r.value.close(); } else if (/timed out/i.test(r.error.message)) seen.timedOut++;
        else { seen.refused++; seen.why.add(/remote status: (.*)$/m.exec(r.error.message)?.[1]); }
        await sleep(500);
      }
      return `${seen.served} served, ${seen.refused} refused, ${seen.timedOut} timed out (median ${median(seen.times).toFixed(0)} ms)` +
        (seen.why.size ? `; ${[...seen.why].join(', ')}` : '');
    };
    line('fleet, Redis well: client at B for the device at A', await tries(at.b, 1500));
    for (const kind of opt('redis', 'bulk,array').split(',')) {
      const dead = Object.entries(relays).filter(([, r]) => r.proc.exitCode !== null || r.proc.signalCode !== null);
      if (dead.length) {
        line(`fleet, Redis answering ${kind === 'bulk' ? '$2147483000' : '*2147483647'} + junk`,
          `not measured: relay ${dead.map(([n, r]) => `${n.toUpperCase()} ended (${r.proc.exitCode ?? r.proc.signalCode})`).join(', ')}`);
        break;
      }
      const rss0 = { a: rssMiB(relays.a.proc.pid), b: rssMiB(relays.b.proc.pid) };
      const cpu0 = { a: cpuSeconds(relays.a.proc.pid), b: cpuSeconds(relays.b.proc.pid) };
      hostile.poison(kind);
      const [cross, local] = await Promise.all([tries(at.b, POISON_SECONDS * 1000), tries(at.a, POISON_SECONDS * 1000)]);
      const mib = (n) => { try { return rssMiB(relays[n].proc.pid).toFixed(0); } catch { return 'ended'; } };
      const rss = { a: mib('a'), b: mib('b') };
      const cores = (n) => { try { return ((cpuSeconds(relays[n].proc.pid) - cpu0[n]) / POISON_SECONDS).toFixed(2); } catch { return '?'; } };
      hostile.poison(null);
      line(`fleet, Redis answering ${kind === 'bulk' ? '$2147483000' : '*2147483647'} + junk for ${POISON_SECONDS} s: relay RSS`,
        `A ${rss0.a.toFixed(0)} -> ${rss.a} MiB, B ${rss0.b.toFixed(0)} -> ${rss.b} MiB; ` +
        `${cores('a')} and ${cores('b')} cores; ${(hostile.junkBytes / 1048576).toFixed(0)} MiB junk sent so far`);
      line('  meanwhile: client at B for the device at A', cross);
      line('  meanwhile: client at A', local);
      await sleep(2000);
      line('  2 s after: client at B for the device at A', await tries(at.b, 1500));
    }
  } finally {
    for (const stop of stops.reverse()) await stop();
  }
}

// Someone posing as the relay (nobody pins it) who forwards to the real one,
// with each protocol choice he could make; rounds connects each.
async function impostors() {
  const picks = [
    ['picks tandem-relay/2 when offered', ({ protocols }) => (protocols.includes('tandem-relay/2') ? 'tandem-relay/2' : undefined)],
    ['picks no protocol', null],
    ['picks tandem-relay/3 and forwards the proof', () => 'tandem-relay/3'],
  ];
  for (const [what, pick] of picks) {
    const impostor = await relayImpostor({ host: '127.0.0.124', relay: { host: RELAY_HOST, port: 5593 }, pick });
    let connected = 0;
    const why = new Set();
    for (let i = 0; i < rounds; i++) {
      process.env.TANDEM_RELAY = '127.0.0.124:5593';
      const r = await timed(() => tandem.connectToRemote(PRODUCT, 'dev', TOKEN, SERVER_KEY, CAP_MS));
      if (r.value) { connected++; await r.value.close(); } else why.add(/remote status: (.*)$/m.exec(r.error.message)?.[1]);
    }
    const proofs = impostor.seen.filter((m) => m.type === 'connect').length;
    impostor.close();
    line(`relay impostor ${what}`, `${connected}/${rounds} connected through him, ${proofs} proofs reached him` +
      (why.size ? `; refused: ${[...why].join(', ')}` : ''));
  }
}

// Whoever holds the server key but no token, at a device 100 ms from the
// relay: connects that leave at their ok, from 1,000 sources over 200 /24s
// (attack 12), while a client of that device connects; then guesses of the
// server key and of the token from many sources (attack 13), as a rate.
async function spliceFloods(farKey) {
  const SECONDS = 8;
  const toRelay = await delayForwarder({ listen: { host: '127.0.0.143', port: 5593 }, to: { host: RELAY_HOST, port: 5593 },
    delayMs: 50, localAddress: '127.0.8.1' });
  const far = await startDevice(['--product-id', PRODUCT, '--device-id', 'far', '--key', farKey, '--listen', '127.0.0.124',
    '--no-mdns', '--relay', '127.0.0.143:5593', '--token', TOKEN]);
  const legit = () => { process.env.TANDEM_RELAY = RELAY; return tandem.connectToRemote(PRODUCT, 'far', TOKEN, SERVER_KEY, CAP_MS); };
  const tries = async (ms) => {
    const times = [];
    const errors = new Set();
    let ok = 0, n = 0;
    const start = Date.now();
    while (Date.now() - start < ms) {
      n++;
      const r = await timed(async () => (await legit()).close());
      if (!r.error) { ok++; times.push(r.ms); } else errors.add(r.error.message.split('\n').at(-1));
      await sleep(100);
    }
    return `${ok}/${n} connected, median ${times.length ? median(times).toFixed(0) : '-'} ms` +
      (errors.size ? ` (${[...errors].join('; ')})` : '');
  };
  try {
    for (let i = 0; i < 300 && !far.stderr.includes('attached to'); i++) await sleep(20);
    line('no attack: remote connect to a device 100 ms from the relay', await tries(2000));
    for (const perSecond of [150, 400]) {
      const flood = spliceFlood({ host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'far', serverKey: SERVER_KEY,
        perSecond, ms: SECONDS * 1000, sources: 1000, spread: true });
      await sleep(1000);
      const seen = await tries((SECONDS - 1.5) * 1000);
      const f = await flood;
      line(`relay: a server key, no token, connect and leave at ${perSecond}/s from 1,000 sources`,
        `${seen}; the flood's ${f.opened}: ${Object.entries(f.answers).map(([k, v]) => `${v} ${k}`).join(', ')}`);
      await sleep(2000);
    }
  } finally {
    await far.stop();
    toRelay.close();
  }
  // Guessers from 1,000 addresses over 4 /24s, as fast as they are answered.
  const guessers = async (one) => {
    let n = 0;
    const start = Date.now();
    await Promise.all(Array.from({ length: 32 }, async (_, k) => {
      for (let i = k; Date.now() - start < 3000; i += 32) {
        if (await one(`${216 + ((i % 1000) >> 8)}.${(i % 1000) & 255 || 1}`)) n++;
        else await sleep(5);
      }
    }));
    return `${(n / 3).toFixed(0)}/s`;
  };
  line('relay, server-key guesses from 1,000 sources over 4 /24s', `${await guessers(async (host) => {
    const r = await relayConnect({ host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev',
      serverKey: 'wrong-key-0123456789abcdef', localAddress: `127.0.${host}`, timeoutMs: 1000 });
    r.socket.destroy();
    return r.answer?.type === 'refused';
  })} failed proofs`);
  line('device, token guesses through the relay from 1,000 sources over 4 /24s', `${await guessers(async (host) =>
    (await relayedHello({ host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev', serverKey: SERVER_KEY,
      localAddress: `127.1.${host}`, timeoutMs: 2000 })) === 3)} rejected tokens`);
  line('  meanwhile from another source: remote connect', await connectTimes(remote));
}

// Attack 11: a stream through a tunnel that sends a burst (which moves its
// sockets to pool threads) and then a byte every 100 µs, against the same
// trickle without the burst: what each costs the device and the client (this
// process, whose addon runs the tunnel). The sender is a process of its own.
async function trickle() {
  const sink = net.createServer((s) => { s.on('error', () => {}); s.resume(); });
  await new Promise((r) => sink.listen(0, '127.0.0.1', r));
  const dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'trickle', '--listen', '127.0.0.125', '--no-mdns',
    '--service', `sink=127.0.0.1:${sink.address().port}`]);
  const c = await tandem.connectToDirectCandidate('127.0.0.125', CAP_MS);
  const SECONDS = 3;
  try {
    for (const burst of [0, 64]) {
      const port = await c.openTcpTunnel('sink');
      const sender = spawn(process.execPath, ['-e', `
        const s = require('node:net').connect(${port}, '127.0.0.1', async () => {
          if (${burst}) await new Promise((r) => s.write(Buffer.alloc(${burst} * 1048576), r));
          console.log('go');
          const one = Buffer.alloc(1);
          let last = process.hrtime.bigint();
          const until = last + BigInt(${SECONDS + 1}e9);
          const tick = () => {
            const now = process.hrtime.bigint();
            if (now - last >= 100000n) { s.write(one); last = now; }
            if (now < until) setImmediate(tick); else s.end();
          };
          tick();
        });`], { stdio: ['ignore', 'pipe', 'inherit'] });
      await new Promise((r) => sender.stdout.once('data', r));
      await sleep(300);
      const dev0 = cpuSeconds(dev.proc.pid);
      const me0 = process.cpuUsage();
      await sleep(SECONDS * 1000);
      const devCores = (cpuSeconds(dev.proc.pid) - dev0) / SECONDS;
      const used = process.cpuUsage(me0);
      const meCores = (used.user + used.system) / 1e6 / SECONDS;
      await new Promise((r) => sender.once('exit', r));
      line(`device and client, a byte per 100 µs ${burst ? `after a ${burst} MiB burst` : 'without a burst'}`,
        `device ${devCores.toFixed(2)} cores, client ${meCores.toFixed(2)} cores`);
    }
  } finally {
    await c.close().catch(() => {});
    await dev.stop();
    sink.close();
  }
}

async function main() {
  console.log(`measuring ${base} (${os.cpus().length} cores, shared)`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-hostile-bench-'));
  const stopAll = [];
  try {
    const web = net.createServer((s) => { s.on('error', () => {}); s.end('ok'); });
    const held = [];
    const stall = net.createServer((s) => { s.on('error', () => {}); s.pause(); held.push(s); });
    await new Promise((r) => web.listen(0, '127.0.0.1', r));
    await new Promise((r) => stall.listen(0, '127.0.0.1', r));
    stopAll.push(() => { web.close(); held.forEach((s) => s.destroy()); stall.close(); });
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const keyFile = path.join(tmp, 'dev.key');
    fs.writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    const fingerprint = crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
    const floodPair = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const floodKey = path.join(tmp, 'flood.key');
    fs.writeFileSync(floodKey, floodPair.privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    const floodPrint = crypto.createHash('sha256').update(floodPair.publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
    const farPair = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const farKey = path.join(tmp, 'far.key');
    fs.writeFileSync(farKey, farPair.privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    const farPrint = crypto.createHash('sha256').update(farPair.publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'dev', fingerprint }, { productId: PRODUCT, deviceId: 'flood-dev', fingerprint: floodPrint },
        { productId: PRODUCT, deviceId: 'far', fingerprint: farPrint }],
    }), { mode: 0o600 });
    const relay = await startRelay(['--config', config, '--listen', RELAY]);
    stopAll.push(() => relay.stop());
    const device = await startDevice(['--product-id', PRODUCT, '--device-id', 'dev', '--key', keyFile, '--listen', DEVICE,
      '--no-mdns', '--service', `web=127.0.0.1:${web.address().port}`, '--service', `stall=127.0.0.1:${stall.address().port}`,
      '--relay', RELAY, '--token', TOKEN]);
    stopAll.push(() => device.stop());
    for (let i = 0; i < 300 && !relay.stderr.includes('attached from'); i++) await sleep(20);

    line('no attack: direct connect', await connectTimes(direct));
    line('no attack: remote connect', await connectTimes(remote));

    if (wanted('impostor')) await impostors();
    if (wanted('slow client')) await slowClient(device, relay);
    if (wanted('descriptors')) await descriptors(web);
    if (wanted('opens')) await openFlood();
    if (wanted('attachment')) await attachmentFlood(relay, floodKey);
    if (wanted('Redis')) await hostileRedis(tmp, keyFile, fingerprint);
    if (wanted('KeyUpdate')) await keyUpdateFloods(device);
    if (wanted('tokens')) await tokenGuessing();
    if (wanted('no token')) await spliceFloods(farKey);
    if (wanted('a byte per')) await trickle();
    if (only) return;

    let a = await silentSockets({ host: DEVICE, port: 5592, count: 300, sources: 30 });
    line('device, 300 silent sockets: direct connect', await connectTimes(direct));
    a.close();
    a = await silentSockets({ host: RELAY_HOST, port: 5593, count: 300, sources: 30 });
    line('relay, 300 silent sockets: remote connect', await connectTimes(remote));
    a.close();

    const splices = await Promise.all(Array.from({ length: 70 }, () => relayConnect({
      host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev', serverKey: SERVER_KEY })));
    line('device, 70 relayed splices without TLS: direct connect', await connectTimes(direct));
    splices.forEach((s) => s.socket.destroy());
    await sleep(500);

    const before = rssMiB(device.proc.pid);
    const sessions = await Promise.all(Array.from({ length: 16 }, () => rawSession({ host: DEVICE })));
    for (const s of sessions) s.socket.write(opens('stall', 256, 16));
    await sleep(3000);
    const accepted = sessions.reduce((n, s) => n + s.frames.filter((f) => f.type === T.Accept).length, 0);
    const stream = await timed(async () => {
      const c = await direct();
      try {
        const port = await c.openTcpTunnel('web');
        await new Promise((resolve, reject) => {
          const s = net.connect({ host: '127.0.0.1', port });
          s.on('data', () => {}); s.on('end', resolve); s.on('error', reject);
        });
      } finally { await c.close().catch(() => {}); }
    });
    line('device, 16 x 256 opens into a stalled service: RSS',
      `${before.toFixed(0)} -> ${rssMiB(device.proc.pid).toFixed(0)} MiB, ${accepted} streams accepted, ` +
      `a legitimate stream ${stream.error ? 'failed' : `took ${stream.ms.toFixed(0)} ms`}`);
    sessions.forEach((s) => s.socket.destroy());

    let refused = 0;
    const start = Date.now();
    while (Date.now() - start < 3000) {
      const r = await relayConnect({ host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev',
        serverKey: 'wrong-key-0123456789abcdef', localAddress: '127.0.210.9', timeoutMs: 1000 });
      r.socket.destroy();
      if (r.answer?.type === 'refused') refused++;
      else await sleep(5);
    }
    line('relay, one source guessing server keys for 3 s', `${(refused / 3).toFixed(1)} failed proofs/s`);
    line('  meanwhile from another source: remote connect', await connectTimes(remote));


    // A device that answers pings but never the tunnel's query.
    const fake = await startFakeDevice({ host: FAKE, script: { onFrame: (p, f) => f.type === T.Query } });
    stopAll.push(() => fake.close());
    const c = await tandem.connectToDirectCandidate(FAKE, CAP_MS);
    const open = await Promise.race([timed(() => c.openTcpTunnel('web')), sleep(CAP_MS + 5000).then(() => null)]);
    line('addon, a device that never answers the query: openTcpTunnel',
      open ? `settled after ${open.ms.toFixed(0)} ms (${open.error ? open.error.message : 'resolved'})` : `pending after ${CAP_MS + 5000} ms`);
    c.close().catch(() => {});
    const exit = await exitTime();
    line('addon, process.exit with a tunnel open pending', exit);
  } finally {
    for (const stop of stopAll.reverse()) await stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// The attacker of tandem-keyupdate-flood: { ready, done }, each resolving
// with its JSON line (ready at once for a client).
function flood(args) {
  const p = spawn(FLOOD, [...args, '--seconds', String(FLOOD_SECONDS)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const seen = (event) => new Promise((resolve, reject) => {
    const look = () => {
      const m = out.split('\n').map((l) => { try { return JSON.parse(l); } catch { return null; } }).find((j) => j?.event === event);
      if (m) resolve(m);
    };
    p.stdout.on('data', (d) => { out += d; look(); });
    p.on('exit', () => { look(); reject(new Error(`tandem-keyupdate-flood ended without "${event}"`)); });
  });
  return { ready: args[0] === '--serve' ? seen('ready') : Promise.resolve(), done: seen('done') };
}

// Legitimate direct connects to the real device, one every 500 ms, until the
// flood's time is up; then `rss()`.
async function whileFlooding(rss, connect = direct) {
  const ms = [];
  let failures = 0;
  const start = Date.now();
  while (Date.now() - start < FLOOD_SECONDS * 1000 - 600) {
    const r = await timed(async () => { const c = await connect(); await c.close(); });
    if (r.error) failures++;
    ms.push(r.ms);
    await sleep(500);
  }
  await sleep(Math.max(0, FLOOD_SECONDS * 1000 - (Date.now() - start) - 100));
  const sorted = [...ms].sort((x, y) => x - y);
  return { rss: rss(), connects: `median ${median(ms).toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms, ${failures}/${ms.length} failed` };
}

// A process of its own that connects to `host` and meanwhile connects to the
// real device as whileFlooding does; resolves with its figures.
function victim(host) {
  const code = `
    const tandem = require(${JSON.stringify(base)});
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const median = ${median.toString()};
    const timed = ${timed.toString()};
    const direct = () => tandem.connectToDirectCandidate(${JSON.stringify(DEVICE)}, ${CAP_MS});
    const FLOOD_SECONDS = ${FLOOD_SECONDS};
    ${whileFlooding.toString()}
    (async () => {
      const rss = () => process.memoryUsage().rss / 1048576;
      const before = rss();
      const c = await tandem.connectToDirectCandidate(${JSON.stringify(host)}, ${CAP_MS});
      const connected = Date.now();
      let droppedAt = null;
      const watch = setInterval(() => {
        if (droppedAt === null && c.route === 'not connected') droppedAt = Date.now() - connected;
      }, 10);
      const seen = await whileFlooding(rss);
      clearInterval(watch);
      console.log(JSON.stringify({ before, ...seen, droppedAt }));
      process.exit(0);
    })();`;
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, ['-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', (status) => (status === 0 ? resolve(JSON.parse(out)) : reject(new Error(`the victim exited with ${status}`))));
  });
}

// A peer that asks for key update after key update and never reads: first a
// client of the device (dropped, it connects again at once), then a device
// that an addon process connects to, beside the same process with a device
// that behaves.
async function keyUpdateFloods(device) {
  const mib = (x) => x.toFixed(1);
  const before = rssMiB(device.proc.pid);
  let f = flood(['--device', `${DEVICE}:5592`, '--from', '127.0.211.1']);
  let seen = await whileFlooding(() => rssMiB(device.proc.pid));
  let stats = await f.done;
  line(`device, a client flooding KeyUpdates for ${FLOOD_SECONDS} s: RSS`,
    `${mib(before)} -> ${mib(seen.rss)} MiB (+${mib(seen.rss - before)}); ${stats.keyUpdates} key updates sent ` +
    `on ${stats.connections} connections, ${stats.dropped} dropped by the device, at most ${stats.mostOnOne} on one`);
  line('  meanwhile: direct connect', seen.connects);

  const calm = await startFakeDevice({ host: FLOODING_DEVICE });
  seen = await victim(FLOODING_DEVICE).finally(() => calm.close());
  line(`addon, connected to a device that behaves, ${FLOOD_SECONDS} s: RSS`,
    `${mib(seen.before)} -> ${mib(seen.rss)} MiB (+${mib(seen.rss - seen.before)}); meanwhile direct connects: ${seen.connects}`);
  f = flood(['--serve', `${FLOODING_DEVICE}:5592`]);
  await f.ready;
  seen = await victim(FLOODING_DEVICE);
  stats = await f.done;
  line(`addon, a device flooding KeyUpdates for ${FLOOD_SECONDS} s: RSS`,
    `${mib(seen.before)} -> ${mib(seen.rss)} MiB (+${mib(seen.rss - seen.before)}); ${stats.keyUpdates} key updates sent, ` +
    `the connection ${seen.droppedAt === null ? 'still up' : `dropped within ${seen.droppedAt} ms`}`);
  line('  meanwhile: direct connect to another device', seen.connects);
}

// A child process opens a tunnel that is never answered and calls process.exit.
function exitTime() {
  return new Promise((resolve) => {
    const code = `
      const tandem = require(${JSON.stringify(base)});
      (async () => {
        const c = await tandem.connectToDirectCandidate(${JSON.stringify(FAKE)}, 5000);
        c.openTcpTunnel('web').catch(() => {});
        setTimeout(() => { console.log(Date.now()); process.exit(0); }, 200);
      })();`;
    const p = spawn(process.execPath, ['-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    const kill = setTimeout(() => p.kill('SIGKILL'), 30000);
    p.on('exit', (code2, signal) => {
      clearTimeout(kill);
      const asked = Number(out.trim());
      resolve(signal ? 'still running after 30 s (killed)' : `returned ${Date.now() - asked} ms after the call`);
    });
  });
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
