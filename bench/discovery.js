'use strict';
// Discovery benchmark, in a private network namespace of its own:
//  - latency from startScan to a running tandem-device in getScanResult, and
//    from its goodbye (SIGTERM) to its removal, beside one query-and-response
//    round trip of multicast-dns on the same namespace;
//  - getScanResult with 10,000 devices in the scanner against JSON.parse of
//    the same data as text.
// Usage: node bench/discovery.js [--devices N] [--rounds N]
const path = require('node:path');
const { spawn } = require('node:child_process');
const { mainInNamespace } = require('../scripts/netns');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};

if (args[0] === '--announce') {
  announce(Number(args[1]));
} else {
  mainInNamespace(main);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ms = (ns) => Number(ns) / 1e6;
function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9), min: s[0], max: s[s.length - 1] };
}
const fmt = (v) => `${v.toFixed(v < 10 ? 3 : 1)} ms`;

// The child that plays 10,000 devices: multicast-dns announces them, a few
// services to a packet, paced, and again for any that the scanner missed.
function announce(count) {
  const mdns = require('multicast-dns')();
  const TYPE = '_tandem._tcp.local';
  const perPacket = 16;
  const records = (i) => {
    const id = `bench-${String(i).padStart(5, '0')}`;
    const instance = `${id}.${TYPE}`;
    const host = `${id}.local`;
    return {
      answers: [{ name: TYPE, type: 'PTR', ttl: 4500, data: instance }],
      additionals: [
        { name: instance, type: 'SRV', ttl: 120, flush: true, data: { port: 5592, target: host } },
        { name: instance, type: 'TXT', ttl: 4500, flush: true,
          data: ['productid=bench-p', `deviceid=${id}`, `device_name=Bench device ${i}`] },
        { name: host, type: 'A', ttl: 120, flush: true, data: `127.1.${i >> 8 & 255}.${i & 255}` },
      ],
    };
  };
  async function round() {
    for (let i = 0; i < count; i += perPacket) {
      const packet = { answers: [], additionals: [] };
      for (let k = i; k < Math.min(count, i + perPacket); k += 1) {
        const r = records(k);
        packet.answers.push(...r.answers);
        packet.additionals.push(...r.additionals);
      }
      mdns.respond(packet);
      await sleep(1);
    }
  }
  mdns.on('ready', async () => {
    // Rounds until the parent has them all and ends this process (bounded).
    for (let r = 0; r < 10; r += 1) {
      await round();
      process.stdout.write('round\n');
      await sleep(2000);
    }
    mdns.destroy();
  });
}

async function mdnsRoundTrip(rounds) {
  const makeMdns = require('multicast-dns');
  const ready = (m) => new Promise((resolve) => m.on('ready', () => resolve(m)));
  const [asker, answerer] = await Promise.all([ready(makeMdns()), ready(makeMdns())]);
  answerer.on('query', (q) => {
    if (q.questions.some((x) => x.name === 'rtt.local')) {
      answerer.respond({ answers: [{ name: 'rtt.local', type: 'A', ttl: 120, data: '127.0.0.1' }] });
    }
  });
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const t = await new Promise((resolve) => {
      const start = process.hrtime.bigint();
      const onResponse = (res) => {
        if (!res.answers.some((a) => a.name === 'rtt.local')) return;
        asker.removeListener('response', onResponse);
        resolve(ms(process.hrtime.bigint() - start));
      };
      asker.on('response', onResponse);
      asker.query('rtt.local', 'A');
    });
    times.push(t);
  }
  await Promise.all([asker, answerer].map((m) => new Promise((resolve) => m.destroy(resolve))));
  return times;
}

async function main() {
  process.env.TANDEM_BIN_DIR = process.env.TANDEM_BIN_DIR || path.resolve(__dirname, '..', 'build', 'bin');
  const { startDevice } = require('../test/helpers/processes');
  const tandem = require(path.resolve(__dirname, '..'));
  const rounds = option('--rounds', 10);
  const deviceCount = option('--devices', 10000);

  async function until(check, what, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    while (!check(tandem.getScanResult())) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(1);
    }
  }

  const rtt = stats(await mdnsRoundTrip(50));

  // Found: a device that runs and has announced; each scan starts cold.
  const dev = await startDevice(['--product-id', 'bench-p', '--device-id', 'bench-dev', '--listen', '127.0.0.150',
    '--txt', 'device_name=Bench']);
  tandem.startScan();
  await until((r) => r['bench-dev'], 'bench-dev');
  tandem.stopScan();
  // Its announcements (1 s, then 2 s apart) are over: a query right after
  // one would wait for the responder's once-a-second limit.
  await sleep(3500);
  const found = [];
  for (let i = 0; i < rounds; i += 1) {
    await sleep(1100);  // past the responder's once-a-second limit per record
    const start = process.hrtime.bigint();
    tandem.startScan();
    await until((r) => r['bench-dev'], 'bench-dev');
    found.push(ms(process.hrtime.bigint() - start));
    tandem.stopScan();
  }
  await dev.stop();

  // Gone: from the SIGTERM to the removal.
  const gone = [];
  tandem.startScan();
  for (let i = 0; i < Math.min(rounds, 5); i += 1) {
    const id = `bench-gone-${i}`;
    const d = await startDevice(['--product-id', 'bench-p', '--device-id', id, '--listen', `127.0.0.${151 + i}`]);
    await until((r) => r[id], id);
    const start = process.hrtime.bigint();
    const stopped = d.stop();
    await until((r) => !(id in r), `${id} to go`);
    gone.push(ms(process.hrtime.bigint() - start));
    await stopped;
  }
  tandem.stopScan();

  // Many: one process announces them all.
  tandem.startScan();
  const announcer = spawn(process.execPath, [__filename, '--announce', String(deviceCount)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const fillStart = Date.now();
  let fill;
  try {
    await until((r) => Object.keys(r).length >= deviceCount, `${deviceCount} devices`, 60000);
    fill = Date.now() - fillStart;
  } finally {
    announcer.kill('SIGKILL');
  }
  const repeat = 20;
  let t = process.hrtime.bigint();
  let result;
  for (let i = 0; i < repeat; i += 1) result = tandem.getScanResult();
  const scanMs = ms(process.hrtime.bigint() - t) / repeat;
  const text = JSON.stringify(result);
  t = process.hrtime.bigint();
  for (let i = 0; i < repeat; i += 1) JSON.parse(text);
  const parseMs = ms(process.hrtime.bigint() - t) / repeat;
  tandem.stopScan();

  const f = stats(found);
  const g = stats(gone);
  console.log(`multicast-dns query and response round trip: median ${fmt(rtt.median)}, p90 ${fmt(rtt.p90)} (50 rounds)`);
  console.log(`startScan to found:  median ${fmt(f.median)}, p90 ${fmt(f.p90)}, min ${fmt(f.min)}, max ${fmt(f.max)} ` +
    `(${found.length} rounds) = ${(f.median / rtt.median).toFixed(0)} x the round trip`);
  console.log(`goodbye to removed:  median ${fmt(g.median)}, p90 ${fmt(g.p90)}, min ${fmt(g.min)}, max ${fmt(g.max)} ` +
    `(${gone.length} rounds) = ${(g.median / rtt.median).toFixed(0)} x the round trip`);
  console.log('  (RFC 6762 sets most of these: the first query waits 20-120 ms, a shared answer 20-120 ms,\n' +
    '   and a goodbye keeps the record one more second)');
  console.log(`${Object.keys(result).length} devices found in ${fill} ms from one announcer`);
  console.log(`getScanResult with ${Object.keys(result).length} devices: ${fmt(scanMs)}; ` +
    `JSON.parse of the same ${text.length} bytes: ${fmt(parseMs)}; ratio ${(scanMs / parseMs).toFixed(2)}`);
}
