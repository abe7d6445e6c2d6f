'use strict';
// Local route on a LAN of many hosts (test/helpers/lan.js: one network
// namespace per host on one bridge, a tandem-device on each device host, the
// addon on a client host of its own). Beside a direct connect measured in the
// same run:
//  - all devices found after startScan (p50, p90 of --rounds rounds);
//  - one connectToFoundDevice per device, all at once, right after a scan;
//  - connectToLocal one after another, no scan running (p50, p90);
//  - startScan on a running scan: every device back;
//  - the same LAN with --loss percent of the frames dropped: all found;
//  - one host announcing a device_name without a value: every other device
//    found, also one that starts after it;
// and, on a small LAN, the first connectToLocal of a fresh process wherever
// it stands: on the devices' own host, beside a second socket on port 5353,
// beside a zeroconf application (Debian's python3-zeroconf); and a scan
// finding two devices that run on one host; what other stacks see when two
// devices with one name meet, when a device's name is held elsewhere, and
// when a cable is pulled and put back.
// Usage (root): node bench/lan.js [--sizes 30,100,250] [--rounds 10] [--connects 20] [--loss 5] [--fresh 10]
const { createLan, unavailable } = require('../test/helpers/lan');
const { mainInNamespace } = require('../scripts/netns');
const path = require('node:path');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const list = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1].split(',').map(Number).filter(Boolean) : fallback;
};
const SIZES = list('--sizes', args.includes('--devices') ? [option('--devices', 30)] : [30, 100, 250]);
const ROUNDS = option('--rounds', 10);
const FRESH = option('--fresh', 10);
const CONNECTS = option('--connects', 20);
const LOSS = option('--loss', 5);
const LIMIT_MS = 30000;

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9), min: s[0], max: s[s.length - 1] };
}
const fmt = (v) => (v === null || v === undefined ? 'n/a' : `${Math.round(v)} ms`);
const line = (what, value) => console.log(`${what.padEnd(58)} ${value}`);

// In the client: the time from startScan (or from now) until `count` devices are listed.
// With `ids`: until those are listed.
async function untilFound({ tandem }, { count, ids, start, limit }) {
  const t0 = Date.now();
  if (start) tandem.startScan();
  for (;;) {
    const r = tandem.getScanResult();
    if (ids ? ids.every((id) => r[id]) : Object.keys(r).length >= count) return Date.now() - t0;
    if (Date.now() - t0 > limit) return null;
    await new Promise((r) => setTimeout(r, 5));
  }
}

async function main() {
  const why = unavailable();
  if (why) {
    console.error(`bench/lan.js ${why}`);
    process.exit(1);
  }
  await placements();
  await names();
  for (const size of SIZES) await largeLan(size);
}

const spread = (values) => {
  const ok = values.filter((v) => v !== null);
  const failed = values.length - ok.length;
  if (!ok.length) return `all ${failed} failed`;
  const s = stats(ok);
  return `p50 ${fmt(s.median)} / p90 ${fmt(s.p90)} (max ${fmt(s.max)})${failed ? `, ${failed} failed` : ''}`;
};

// Each run a fresh client process on host `index`; resolves with what `fn` measured in each.
async function freshRuns(lan, index, fn, arg) {
  const out = [];
  for (let r = 0; r < FRESH; r++) {
    const c = await lan.startClient(index);
    try {
      out.push(await c.run(fn, arg));
    } finally {
      await c.close();
      lan.clients.splice(lan.clients.indexOf(c), 1);
    }
  }
  return out;
}

async function firstLocal({ tandem }, { id }) {
  const t0 = Date.now();
  try {
    const c = await tandem.connectToLocal('lan-p', id, 5000);
    const ms = Date.now() - t0;
    await c.close();
    return ms;
  } catch {
    return null;
  }
}

async function firstDirect({ tandem }, { address }) {
  const t0 = Date.now();
  const c = await tandem.connectToDirectCandidate(address, 5000);
  const ms = Date.now() - t0;
  await c.close();
  return ms;
}

const ZEROCONF_APP = path.join(__dirname, '..', 'test', 'helpers', 'zeroconf-app.py');

// A zeroconf browser on host `index`: the instance names of `type` it lists now.
async function zeroconfBrowser(lan, index, type = '_tandem._tcp.local.') {
  const b = await lan.run(index, '/usr/bin/python3', [ZEROCONF_APP, lan.hosts[index].address, '--browse', type],
    { ready: /ready/, timeoutMs: 20000 });
  b.listed = () => {
    const names = new Set();
    for (const [, what, name] of b.output.matchAll(/^(added|removed) (.+)$/gm)) {
      if (what === 'added') names.add(name);
      else names.delete(name);
    }
    return [...names].sort();
  };
  return b;
}

// The three faults of names and links, by what other stacks see on the wire.
// Hosts: 0 the client's; 1 and 2 twins on segments that join; 3 a name
// holder; 4 a device beside another port-5353 socket; 5 a cable pulled.
async function names() {
  const lan = createLan({ devices: 5 });
  try {
    console.log('Names and links (as zeroconf browsers and listeners on the client host see them)');
    // Twins meet: a question both answer at once; or questions that ask for
    // unicast answers only, 31 s after they announced.
    const meetings = [['a question both answer at once', 0, 'ask', 'lan-twin._tandem._tcp.local'],
      ['QU questions only, 31 s after they announced', 31000, 'ask-unicast', '_tandem._tcp.local']];
    for (const [how, quietMs, part, name] of meetings) {
      lan.split([1]);
      const twins = [await lan.startDevice(1, { productId: 'twin-a', deviceId: 'lan-twin' }),
        await lan.startDevice(2, { productId: 'twin-b', deviceId: 'lan-twin' })];
      await new Promise((r) => setTimeout(r, 3000 + quietMs));  // both announced, each on its own segment
      lan.join();
      const asker = await lan.mdnsPeer(0, part, name);
      await new Promise((r) => setTimeout(r, 6000));
      const browser = await zeroconfBrowser(lan, 0);
      await new Promise((r) => setTimeout(r, 3000));
      line(`twins whose segments join, ${how}`, browser.listed().filter((n) => n.startsWith('lan-twin'))
        .join(', ') || 'none listed');
      await Promise.all([browser.stop(), asker.stop(), ...twins.map((d) => d.stop())]);
      for (const d of twins) lan.devices.splice(lan.devices.indexOf(d), 1);
    }

    // A name held on host 3 whose owner answers probes as asked (by unicast
    // to a QU probe); on host 4 another socket shares port 5353.
    await lan.mdnsPeer(3, 'hold', 'lan-held._tandem._tcp.local');
    await lan.holdPort5353(4);
    await lan.startDevice(4, { deviceId: 'lan-held' });
    await new Promise((r) => setTimeout(r, 3000));
    const held = await zeroconfBrowser(lan, 0);
    await new Promise((r) => setTimeout(r, 3000));
    line('a device beside another port-5353 socket, its name held', `announced as ${held.listed()
      .filter((n) => n.startsWith('lan-held')).join(', ') || 'nothing'}`);
    await held.stop();

    await lan.startDevice(5, { deviceId: 'lan-cable' });
    await new Promise((r) => setTimeout(r, 6000));  // settled on all its links
    const listener = await lan.mdnsPeer(0, 'listen', 'lan-cable._tandem._tcp.local');
    lan.setCable(5, false);
    await new Promise((r) => setTimeout(r, 3000));
    const heardBefore = listener.output.length;
    lan.setCable(5, true);
    const t0 = Date.now();
    while (Date.now() - t0 < 10000 && !/heard 120/.test(listener.output.slice(heardBefore))) {
      await new Promise((r) => setTimeout(r, 10));
    }
    const back = /heard 120/.test(listener.output.slice(heardBefore));
    line('a cable out for 3 s and back: announced again', back ? `after ${fmt(Date.now() - t0)}` : 'not within 10 s');
  } finally {
    await lan.close();
  }
}

// Hosts: 0 the client's, 1 and 2 a device each, 3 two devices.
async function placements() {
  const lan = createLan({ devices: 3 });
  try {
    await lan.startDevice(1);
    await lan.startDevice(2);
    await lan.startDevice(3, { deviceId: 'lan-two-a', port: 5592 });
    await lan.startDevice(3, { deviceId: 'lan-two-b', port: 5593 });
    await settled(lan);
    console.log(`Placements: fresh client processes, ${FRESH} runs each`);
    line('first direct connect from another host', spread(await freshRuns(lan, 0, firstDirect,
      { address: lan.hosts[1].address })));
    line('first connectToLocal from another host', spread(await freshRuns(lan, 0, firstLocal, { id: 'lan-d1' })));
    line('first connectToLocal on the devices\' own host', spread(await freshRuns(lan, 1, firstLocal, { id: 'lan-d1' })));
    const standIn = await lan.holdPort5353(0);
    line('first connectToLocal beside a second socket on port 5353',
      spread(await freshRuns(lan, 0, firstLocal, { id: 'lan-d1' })));
    await standIn.stop();
    const zeroconf = await lan.run(0, '/usr/bin/python3', [path.join(__dirname, '..', 'test', 'helpers', 'zeroconf-app.py'),
      lan.hosts[0].address, '--register', 'bench-app', '_http._tcp.local.', '8080'], { ready: /ready/, timeoutMs: 20000 })
      .catch((e) => { line('first connectToLocal beside a zeroconf application', `not run: ${e.message.split('\n')[0]}`); });
    if (zeroconf) {
      line('first connectToLocal beside a zeroconf application',
        spread(await freshRuns(lan, 0, firstLocal, { id: 'lan-d1' })));
      await zeroconf.stop();
    }
    line('a scan finding two devices that run on one host', spread(await freshRuns(lan, 0, untilFound,
      { ids: ['lan-two-a', 'lan-two-b'], start: true, limit: 5000 })));
  } finally {
    await lan.close();
  }
}

// Until every device has probed and announced (it logs its names then), at most 10 s.
async function settled(lan) {
  const t0 = Date.now();
  while (Date.now() - t0 < 10000 && !lan.devices.every((d) => /announced as/.test(d.stderr))) {
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function largeLan(DEVICES) {
  const lan = createLan({ devices: DEVICES });
  try {
    await Promise.all(lan.deviceHosts.map((h, i) => lan.startDevice(i + 1)));
    await settled(lan);
    const client = await lan.startClient();
    console.log(`LAN: ${DEVICES} device hosts and a client host on one bridge`);

    const direct = await client.run(async ({ tandem }, { address, n }) => {
      const times = [];
      for (let i = 0; i < n; i++) {
        const t0 = Date.now();
        const c = await tandem.connectToDirectCandidate(address, 5000);
        times.push(Date.now() - t0);
        await c.close();
      }
      return times;
    }, { address: lan.hosts[1].address, n: CONNECTS });
    const d = stats(direct);
    line('direct connect to a device address (p50 / p90)', `${fmt(d.median)} / ${fmt(d.p90)}`);

    const rounds = [];
    for (let r = 0; r < ROUNDS; r++) {
      await client.run(({ tandem }) => tandem.stopScan());
      rounds.push(await client.run(untilFound, { count: DEVICES, start: true, limit: LIMIT_MS }));
    }
    line(`${DEVICES} hosts: all found after startScan (${ROUNDS} rounds)`, spread(rounds));

    const parallel = await client.run(async ({ tandem }) => {
      const found = Object.values(tandem.getScanResult());
      const t0 = Date.now();
      const settled = await Promise.allSettled(found.map((e) => tandem.connectToFoundDevice(e, 10000)));
      const ms = Date.now() - t0;
      await Promise.all(settled.filter((s) => s.status === 'fulfilled').map((s) => s.value.close()));
      return { ms, ok: settled.filter((s) => s.status === 'fulfilled').length, all: found.length };
    });
    line(`${parallel.all} parallel connectToFoundDevice right after the scan`,
      `${fmt(parallel.ms)}, ${parallel.ok} of ${parallel.all} succeeded`);

    // The scan is still running: each startScan starts it over.
    const restarts = [];
    for (let r = 0; r < ROUNDS; r++) {
      restarts.push(await client.run(untilFound, { count: DEVICES, start: true, limit: LIMIT_MS }));
    }
    line('startScan on a running scan: every device back', spread(restarts));

    await client.run(({ tandem }) => tandem.stopScan());
    const local = await client.run(async ({ tandem }, { n, devices }) => {
      const times = [];
      let failed = 0;
      for (let i = 0; i < n; i++) {
        const id = `lan-d${1 + (i % devices)}`;
        const t0 = Date.now();
        try {
          const c = await tandem.connectToLocal('lan-p', id, 5000);
          times.push(Date.now() - t0);
          await c.close();
        } catch {
          failed++;
        }
      }
      return { times, failed };
    }, { n: CONNECTS, devices: DEVICES });
    const l = stats(local.times);
    line('connectToLocal one after another, no scan (p50 / p90)',
      `${fmt(l.median)} / ${fmt(l.p90)}${local.failed ? `, ${local.failed} failed` : ''}`);
    line('  target p50: 2 x direct + 30 ms', fmt(2 * d.median + 30));

    lan.setLoss(LOSS);
    const lossy = [];
    for (let r = 0; r < ROUNDS; r++) {
      await client.run(({ tandem }) => tandem.stopScan());
      lossy.push(await client.run(untilFound, { count: DEVICES, start: true, limit: LIMIT_MS }));
    }
    lan.setLoss(0);
    line(`${LOSS}% loss on every link: all found (median of ${ROUNDS})`,
      lossy.includes(null) ? `not all within ${LIMIT_MS} ms: ${lossy.map(fmt).join(', ')}` : fmt(stats(lossy).median));

    // One device host restarts its device with a bare device_name; one more
    // device starts after it on the client's side of the switch.
    const bad = lan.devices[0];
    await bad.stop();
    lan.devices.splice(lan.devices.indexOf(bad), 1);
    await client.run(({ tandem }) => { tandem.stopScan(); tandem.startScan(); });
    await lan.startDevice(1, { deviceId: 'lan-bad', extra: ['--txt', 'device_name'] });
    await new Promise((r) => setTimeout(r, 1500));
    await lan.devices.find((x) => x.deviceId === `lan-d${DEVICES}`).stop();
    lan.devices.splice(lan.devices.findIndex((x) => x.deviceId === `lan-d${DEVICES}`), 1);
    await client.run(({ tandem }) => new Promise((r) => setTimeout(r, 1500)));
    await lan.startDevice(DEVICES, { deviceId: 'lan-late' });
    const after = await client.run(async ({ tandem }, { limit }) => {
      const t0 = Date.now();
      while (Date.now() - t0 < limit && !tandem.getScanResult()['lan-late']) await new Promise((r) => setTimeout(r, 10));
      const r = tandem.getScanResult();
      return { count: Object.keys(r).length, late: Boolean(r['lan-late']), bad: Boolean(r['lan-bad']) };
    }, { limit: 10000 });
    line('a bad announcement from one host: others listed',
      `${after.count} of ${DEVICES - 1} good ones; the one that started after it: ${after.late ? 'found' : 'not found'}`);
  } finally {
    await lan.close();
  }
}

mainInNamespace(main);
