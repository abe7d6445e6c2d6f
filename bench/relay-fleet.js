'use strict';
// A relay fleet's cost, measured in one run, as ratios:
//  - connect latency of a client whose device is attached to another relay of
//    the fleet (the request goes through Redis, the device dials the client's
//    relay) against a client at the device's own relay;
//  - registry lookups per second: clients for a device listed but attached
//    nowhere, each answered "device not attached" after the server-key check
//    and the lookup, at a relay of the fleet (which asks Redis where the
//    device is) against a relay with the JSON file (which looks in memory).
//
//   node bench/relay-fleet.js [--connects N] [--seconds S] [--concurrency C]
//
// Everything runs on loopback inside a private network namespace (the script
// re-runs itself there): a redis-server, two relays sharing it, one relay on
// its own, a tandem-device attached to the first relay, the addon as client.
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { inNamespace, runInNamespace } = require('../scripts/netns');

if (!inNamespace()) process.exit(runInNamespace());
// Enough worker threads that the clients' connects, not the pool, set the pace.
process.env.UV_THREADPOOL_SIZE = process.env.UV_THREADPOOL_SIZE || '16';

const { bin, startDevice, startRelay } = require('../test/helpers/processes');
const { deviceKey, listen, waitFor } = require('../test/helpers/relay-kit');
const redis = require('../test/helpers/redis');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const CONNECTS = opt('connects', 30);
const SECONDS = opt('seconds', 3);
const CONCURRENCY = opt('concurrency', 8);
const RELAY_A = '127.0.0.91:5593';
const RELAY_B = '127.0.0.92:5593';
const RELAY_FILE = '127.0.0.93:5593';
const PRODUCT = 'bench';
const TOKEN = crypto.randomBytes(16).toString('hex');
const SERVER_KEY = crypto.randomBytes(32).toString('hex');
const PASSWORD = crypto.randomBytes(24).toString('hex');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function connect(relay, deviceId) {
  process.env.TANDEM_RELAY = relay;
  return tandem.connectToRemote(PRODUCT, deviceId, TOKEN, SERVER_KEY, 30000);
}

// Milliseconds, median of CONNECTS each, the two taking turns so that both see the same load.
async function connectTimes(routes) {
  const times = Object.fromEntries(Object.keys(routes).map((k) => [k, []]));
  for (let i = 0; i < CONNECTS; i++) {
    for (const [name, relay] of Object.entries(routes)) {
      const t0 = process.hrtime.bigint();
      const c = await connect(relay, 'bench-1');
      times[name].push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (c.route !== 'relay connection') throw new Error(`the connect via ${relay} took the route ${c.route}`);
      await c.close();
    }
  }
  return Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
}

// Refusals per second with CONCURRENCY clients at once for SECONDS.
async function lookupsPerSecond(relay) {
  const expected = 'The device is not attached to the relay';
  let done = 0;
  const end = Date.now() + SECONDS * 1000;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CONCURRENCY }, async () => {
    while (Date.now() < end) {
      try {
        const c = await connect(relay, 'bench-absent');
        await c.close();
        throw new Error('a connect to an absent device succeeded');
      } catch (e) {
        if (!e.message.includes(expected)) throw e;
        done++;
      }
    }
  }));
  return done / (Number(process.hrtime.bigint() - t0) / 1e9);
}

async function main() {
  if (!redis.available()) throw new Error('redis-server is not installed (apt-get install redis-server)');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-fleet-bench-'));
  const started = [];
  let store;
  const echo = net.createServer((s) => s.pipe(s));
  try {
    const echoPort = await listen(echo);
    store = await redis.startRedis({ dir: path.join(tmp, 'redis'), port: await redis.freePort(), relayPassword: PASSWORD });
    const device = deviceKey(tmp, 'bench-1');
    const absent = deviceKey(tmp, 'bench-absent');
    const registry = (...a) => spawnSync(bin('tandem-relay'), ['registry', '--redis', store.url, ...a.slice(0, -1)],
      { input: a[a.length - 1] });
    for (const r of [registry('add-product', PRODUCT, `${SERVER_KEY}\n`),
      registry('add-device', PRODUCT, 'bench-1', device.fingerprint, ''),
      registry('add-device', PRODUCT, 'bench-absent', absent.fingerprint, '')]) {
      if (r.status !== 0) throw new Error(`registry: ${r.stderr}`);
    }
    const limits = { maxClients: 100000, maxPendingSplices: 100000, maxHandshakes: 100000 };
    const limitsFile = path.join(tmp, 'limits.json');
    fs.writeFileSync(limitsFile, JSON.stringify({ products: [], devices: [], limits }), { mode: 0o600 });
    const configFile = path.join(tmp, 'relay.json');
    fs.writeFileSync(configFile, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'bench-1', fingerprint: device.fingerprint },
        { productId: PRODUCT, deviceId: 'bench-absent', fingerprint: absent.fingerprint }],
      limits,
    }), { mode: 0o600 });

    const env = { TANDEM_REDIS_USER: redis.RELAY_USER, TANDEM_REDIS_PASSWORD: PASSWORD };
    const a = await startRelay(['--redis', store.url, '--config', limitsFile, '--listen', RELAY_A], { env });
    started.push(a);
    started.push(await startRelay(['--redis', store.url, '--config', limitsFile, '--listen', RELAY_B], { env }));
    started.push(await startRelay(['--config', configFile, '--listen', RELAY_FILE]));
    started.push(await startDevice(['--product-id', PRODUCT, '--device-id', 'bench-1', '--key', device.file,
      '--listen', '127.0.0.94:5592', '--no-mdns', '--relay', RELAY_A, '--relay', RELAY_B, '--token', TOKEN,
      '--service', `echo=127.0.0.1:${echoPort}`]));
    await waitFor(() => a.stderr.includes(`device ${PRODUCT}/bench-1 attached`), 'the device to attach');

    // The first connects warm up both routes (Redis links, TLS contexts).
    await connectTimes({ same: RELAY_A, cross: RELAY_B });
    const latency = await connectTimes({ same: RELAY_A, cross: RELAY_B });
    const fileRate = await lookupsPerSecond(RELAY_FILE);
    const fleetRate = await lookupsPerSecond(RELAY_B);
    const fileRate2 = await lookupsPerSecond(RELAY_FILE);
    const fleetRate2 = await lookupsPerSecond(RELAY_B);
    const file = (fileRate + fileRate2) / 2;
    const fleet = (fleetRate + fleetRate2) / 2;

    console.log(`connect, median of ${CONNECTS}: at the device's relay ${latency.same.toFixed(2)} ms, ` +
      `at another relay of the fleet ${latency.cross.toFixed(2)} ms`);
    console.log(`lookups of an unattached device, ${CONCURRENCY} clients, 2 x ${SECONDS} s: ` +
      `fleet relay (Redis) ${fleet.toFixed(0)}/s, file relay ${file.toFixed(0)}/s`);
    console.log(`ratio cross-relay/same-relay connect latency: ${(latency.cross / latency.same).toFixed(3)}`);
    console.log(`ratio fleet/file registry lookups per second: ${(fleet / file).toFixed(3)}`);
  } finally {
    delete process.env.TANDEM_RELAY;
    await Promise.all(started.map((p) => p.stop()));
    if (store) await store.stop();
    echo.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
