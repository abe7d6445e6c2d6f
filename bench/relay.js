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
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { inNamespace, runInNamespace } = require('../scripts/netns');

if (!inNamespace()) process.exit(runInNamespace());

const { startDevice, startRelay } = require('../test/helpers/processes');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const BYTES = opt('mib', 256) * 1024 * 1024;
const ROUNDS = opt('rounds', 5);
const CONNECTS = opt('connects', 30);
const DEVICE_ADDRESS = '127.0.0.91';
const RELAY = '127.0.0.90:5593';
const PRODUCT = 'bench';
const DEVICE = 'bench-1';
const TOKEN = crypto.randomBytes(16).toString('hex');
const SERVER_KEY = crypto.randomBytes(32).toString('hex');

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

// Seconds to send BYTES up through the tunnel until the sink confirms them.
function upload(port) {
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
}

// Seconds to receive BYTES from the source through the tunnel.
function download(port) {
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
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// MiB/s, median of ROUNDS; the two routes take turns so that both see the same machine load.
async function throughputs(relayed, direct, service, run) {
  const relayPort = await relayed.openTcpTunnel(service, 0);
  const directPort = await direct.openTcpTunnel(service, 0);
  const times = { relay: [], direct: [] };
  for (let i = 0; i < ROUNDS; i++) {
    times.relay.push(await run(relayPort));
    times.direct.push(await run(directPort));
  }
  await relayed.closeTcpTunnel();
  await direct.closeTcpTunnel();
  const mib = BYTES / (1024 * 1024);
  return { relay: mib / median(times.relay), direct: mib / median(times.direct) };
}

// Milliseconds, median of CONNECTS each, taking turns.
async function connectTimes(viaRelay, direct) {
  const times = { relay: [], direct: [] };
  const once = async (connect, into) => {
    const t0 = process.hrtime.bigint();
    const c = await connect();
    into.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await c.close();
  };
  for (let i = 0; i < CONNECTS; i++) {
    await once(viaRelay, times.relay);
    await once(direct, times.direct);
  }
  return { relay: median(times.relay), direct: median(times.direct) };
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-relay-bench-'));
  const started = [];
  const sink = sinkServer();
  const source = sourceServer();
  try {
    const sinkPort = await listen(sink);
    const sourcePort = await listen(source);
    const keyFile = path.join(tmp, 'device.key');
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    fs.writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    const fingerprint = crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: DEVICE, fingerprint }],
    }), { mode: 0o600 });

    const relay = await startRelay(['--config', config, '--listen', RELAY]);
    started.push(relay);
    const device = await startDevice(['--product-id', PRODUCT, '--device-id', DEVICE, '--key', keyFile,
      '--listen', `${DEVICE_ADDRESS}:5592`, '--no-mdns', '--relay', RELAY, '--token', TOKEN,
      '--service', `sink=127.0.0.1:${sinkPort}`, '--service', `source=127.0.0.1:${sourcePort}`]);
    started.push(device);
    const deadline = Date.now() + 20000;
    while (!relay.stderr.includes(`device ${PRODUCT}/${DEVICE} attached`)) {
      if (Date.now() > deadline) throw new Error('the device did not attach');
      await new Promise((r) => setTimeout(r, 20));
    }

    process.env.TANDEM_RELAY = RELAY;
    const viaRelay = () => tandem.connectToRemote(PRODUCT, DEVICE, TOKEN, SERVER_KEY, 30000);
    const direct = () => tandem.connectToDirectCandidate(DEVICE_ADDRESS, 30000);

    const r = await viaRelay();
    const d = await direct();
    if (r.route !== 'relay connection') throw new Error(`relayed connect took the route ${r.route}`);
    const up = await throughputs(r, d, 'sink', upload);
    const down = await throughputs(r, d, 'source', download);
    await r.close();
    await d.close();
    const connect = await connectTimes(viaRelay, direct);

    const f = (x) => x.toFixed(1);
    console.log(`tunnel upload, ${BYTES / 1048576} MiB, median of ${ROUNDS}: relay ${f(up.relay)} MiB/s, direct ${f(up.direct)} MiB/s`);
    console.log(`tunnel download, ${BYTES / 1048576} MiB, median of ${ROUNDS}: relay ${f(down.relay)} MiB/s, direct ${f(down.direct)} MiB/s`);
    console.log(`connect, median of ${CONNECTS}: relay ${connect.relay.toFixed(2)} ms, direct ${connect.direct.toFixed(2)} ms`);
    console.log(`ratio relay/direct throughput, upload: ${(up.relay / up.direct).toFixed(3)}`);
    console.log(`ratio relay/direct throughput, download: ${(down.relay / down.direct).toFixed(3)}`);
    console.log(`ratio relay/direct connect latency: ${(connect.relay / connect.direct).toFixed(3)}`);
  } finally {
    delete process.env.TANDEM_RELAY;
    await Promise.all(started.map((p) => p.stop()));
    sink.close();
    source.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
