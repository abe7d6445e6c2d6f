'use strict';
// The relay's cost, measured in one run against the same device reached
// directly: tunnel throughput (both directions) and connect latency, as ratios.
//
//   node bench/relay.js [--mib N] [--rounds N] [--connects N]
//
// Everything runs on loopback inside a private network namespace (the script
// re-runs itself there): a tandem-relay, a tandem-device attached to it with
// --no-mdns, a node TCP sink and source behind the device, and the addon as
// the client, once through the relay (TANDEM_RELAY) and once as a direct candidate.
// bench/relay-scale.js runs the same measurement through a relay under load
// (measureSplices).
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { inNamespace, runInNamespace } = require('../scripts/netns');

const main = require.main === module;
if (main && !inNamespace()) process.exit(runInNamespace());

const { startDevice, startRelay } = require('../test/helpers/processes');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const DEVICE_ADDRESS = '127.0.0.91';
const RELAY = '127.0.0.90:5593';
const PRODUCT = 'bench';
const DEVICE = 'bench-1';
const TOKEN = crypto.randomBytes(16).toString('hex');

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// The sink counts what arrives and answers with the count once the sender ends.
function sinkServer() {
  return net.createServer((s) => {
    let n = 0;
    s.on('data', (d) => { n += d.length; });
    s.on('end', () => s.end(`${n}\n`));
    s.on('error', () => {});
  });
}

// The source sends the number of bytes asked for ("N\n"), then ends.
function sourceServer() {
  const block = Buffer.alloc(1 << 20, 0x5a);
  return net.createServer((s) => {
    s.on('error', () => {});
    s.once('data', async (d) => {
      let left = Number(String(d).trim());
      while (left > 0) {
        const chunk = left >= block.length ? block : block.subarray(0, left);
        left -= chunk.length;
        if (!s.write(chunk)) await new Promise((r) => s.once('drain', r));
      }
      s.end();
    });
  });
}

// Seconds to send `BYTES` up through the tunnel until the sink confirms them.
const upload = (BYTES) => (port) => {
  return new Promise((resolve, reject) => {
    const block = Buffer.alloc(1 << 20, 0xa5);
    const s = net.connect({ host: '127.0.0.1', port });
    let answer = '';
    let t0;
    s.on('error', reject);
    s.on('data', (d) => { answer += d; });
    s.on('end', () => {
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      if (Number(answer.trim()) !== BYTES) return reject(new Error(`sink got ${answer.trim()} of ${BYTES} bytes`));
      resolve(seconds);
    });
    s.once('connect', async () => {
      t0 = process.hrtime.bigint();
      for (let sent = 0; sent < BYTES; sent += block.length) {
        if (!s.write(block)) await new Promise((r) => s.once('drain', r));
      }
      s.end();
    });
  });
};

// Seconds to receive `BYTES` from the source through the tunnel.
const download = (BYTES) => (port) => {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port });
    let n = 0;
    let t0;
    s.on('error', reject);
    s.on('data', (d) => { n += d.length; });
    s.on('end', () => {
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      if (n !== BYTES) return reject(new Error(`received ${n} of ${BYTES} bytes`));
      resolve(seconds);
    });
    s.once('connect', () => {
      t0 = process.hrtime.bigint();
      s.write(`${BYTES}\n`);
    });
  });
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// MiB/s, median of `rounds`; the two routes take turns so that both see the same machine load.
async function throughputs(relayed, direct, service, run, bytes, ROUNDS) {
  const relayPort = await relayed.openTcpTunnel(service, 0);
  const directPort = await direct.openTcpTunnel(service, 0);
  const times = { relay: [], direct: [] };
  for (let i = 0; i < ROUNDS; i++) {
    times.relay.push(await run(relayPort));
    times.direct.push(await run(directPort));
  }
  await relayed.closeTcpTunnel();
  await direct.closeTcpTunnel();
  const mib = bytes / (1024 * 1024);
  return { relay: mib / median(times.relay), direct: mib / median(times.direct) };
}

// Milliseconds, median of `CONNECTS` each, taking turns. Each connect is
// timed alone: what the previous one left to do at both ends (its close, the
// device's next spare data connection) gets a pause to finish first.
async function connectTimes(viaRelay, direct, CONNECTS) {
  const times = { relay: [], direct: [] };
  const once = async (connect, into) => {
    const t0 = process.hrtime.bigint();
    const c = await connect();
    into.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await c.close();
    await new Promise((r) => setTimeout(r, 50));
  };
  for (let i = 0; i < CONNECTS; i++) {
    await once(viaRelay, times.relay);
    await once(direct, times.direct);
  }
  return { relay: median(times.relay), direct: median(times.direct) };
}

// Starts a device (key in `keyFile`, listed in the relay's configuration as
// PRODUCT/DEVICE) attached to `relay`, then measures tunnel throughput both
// ways and connect latency through the relay and directly. The ratios are
// relay / direct; the device is stopped again.
async function measureSplices({ relay, relayHandle, keyFile, serverKey, mib = 256, rounds = 5, connects = 30 }) {
  const BYTES = mib * 1024 * 1024;
  const sink = sinkServer();
  const source = sourceServer();
  let device;
  const previousRelay = process.env.TANDEM_RELAY;
  try {
    const sinkPort = await listen(sink);
    const sourcePort = await listen(source);
    device = await startDevice(['--product-id', PRODUCT, '--device-id', DEVICE, '--key', keyFile,
      '--listen', `${DEVICE_ADDRESS}:5592`, '--no-mdns', '--relay', relay, '--token', TOKEN,
      '--service', `sink=127.0.0.1:${sinkPort}`, '--service', `source=127.0.0.1:${sourcePort}`]);
    const deadline = Date.now() + 60000;
    while (!device.stderr.includes('relay: attached to')) {
      if (Date.now() > deadline) throw new Error(`the device did not attach: ${relayHandle ? '' : device.stderr}`);
      await new Promise((r) => setTimeout(r, 20));
    }

    process.env.TANDEM_RELAY = relay;
    const viaRelay = () => tandem.connectToRemote(PRODUCT, DEVICE, TOKEN, serverKey, 30000);
    const direct = () => tandem.connectToDirectCandidate(DEVICE_ADDRESS, 30000);

    // The first relayed connect finds no spare data connection at the relay yet.
    const firstStart = process.hrtime.bigint();
    const r = await viaRelay();
    const first = Number(process.hrtime.bigint() - firstStart) / 1e6;
    const d = await direct();
    if (r.route !== 'relay connection') throw new Error(`relayed connect took the route ${r.route}`);
    const up = await throughputs(r, d, 'sink', upload(BYTES), BYTES, rounds);
    const down = await throughputs(r, d, 'source', download(BYTES), BYTES, rounds);
    await r.close();
    await d.close();
    const connect = await connectTimes(viaRelay, direct, connects);
    return { mib, rounds, connects, up, down, connect: { ...connect, first } };
  } finally {
    if (previousRelay === undefined) delete process.env.TANDEM_RELAY;
    else process.env.TANDEM_RELAY = previousRelay;
    if (device) await device.stop();
    sink.close();
    source.close();
  }
}

function printSplices({ mib, rounds, connects, up, down, connect }) {
  const f = (x) => x.toFixed(1);
  console.log(`tunnel upload, ${mib} MiB, median of ${rounds}: relay ${f(up.relay)} MiB/s, direct ${f(up.direct)} MiB/s`);
  console.log(`tunnel download, ${mib} MiB, median of ${rounds}: relay ${f(down.relay)} MiB/s, direct ${f(down.direct)} MiB/s`);
  console.log(`connect, median of ${connects}: relay ${connect.relay.toFixed(2)} ms, direct ${connect.direct.toFixed(2)} ms`);
  console.log(`first relayed connect (the device holds no spare data connection yet): ${connect.first.toFixed(2)} ms`);
  console.log(`ratio relay/direct throughput, upload: ${(up.relay / up.direct).toFixed(3)}`);
  console.log(`ratio relay/direct throughput, download: ${(down.relay / down.direct).toFixed(3)}`);
  console.log(`ratio relay/direct connect latency: ${(connect.relay / connect.direct).toFixed(3)}`);
}

// A key for the bench device and its fingerprint, as the relay lists it.
function makeDeviceKey(keyFile) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  fs.writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  return crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
}

async function run() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-relay-bench-'));
  let relay;
  try {
    const keyFile = path.join(tmp, 'device.key');
    const fingerprint = makeDeviceKey(keyFile);
    const serverKey = crypto.randomBytes(32).toString('hex');
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [serverKey] }],
      devices: [{ productId: PRODUCT, deviceId: DEVICE, fingerprint }],
    }), { mode: 0o600 });
    relay = await startRelay(['--config', config, '--listen', RELAY]);
    printSplices(await measureSplices({
      relay: RELAY, keyFile, serverKey, mib: opt('mib', 256), rounds: opt('rounds', 5), connects: opt('connects', 30),
    }));
  } finally {
    if (relay) await relay.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

module.exports = { measureSplices, printSplices, makeDeviceKey, PRODUCT, DEVICE };

if (main) {
  run().then(() => process.exit(0), (e) => {
    console.error(e);
    process.exit(1);
  });
}
