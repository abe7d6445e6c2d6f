'use strict';
// Attacks on tandem-device and tandem-relay, one table per daemon: each row
// runs its attack against the real daemon on loopback and checks what a
// legitimate client sees meanwhile. The times are printed (t.diagnostic),
// never asserted; bench/hostile.js gives the figures with more repetitions.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { startDevice, startRelay } = require('./helpers/processes');
const { silentSockets, relayConnect, timed, sleep } = require('./helpers/attacks');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const PRODUCT = 'hostile-p';
const SERVER_KEY = 'hostile-SERVERKEY-0123456789abcdef';
const TOKEN = 'hostile-TOKEN-0123456789abcdef';
const DEVICE = '127.0.0.180';
const RELAY_HOST = '127.0.0.181';
const RELAY = `${RELAY_HOST}:5593`;
const CONNECT_MS = 8000;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-hostile-'));

function deviceKey(name) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const file = path.join(tmp, `${name}.key`);
  fs.writeFileSync(file, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  const fingerprint = crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
  return { file, fingerprint };
}

async function waitFor(pred, what, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// What a legitimate client sees: a connect (and a close), timed.
async function legitimate(connect) {
  const r = await timed(async () => {
    const c = await connect();
    await c.close();
  });
  return r;
}
const direct = () => tandem.connectToDirectCandidate(DEVICE, CONNECT_MS);
const remote = (key = SERVER_KEY, token = TOKEN) => {
  process.env.TANDEM_RELAY = RELAY;
  return tandem.connectToRemote(PRODUCT, 'dev', token, key, CONNECT_MS);
};

describe('hostile peers', () => {
  let relay;
  let device;
  let service;
  before(async () => {
    service = net.createServer((s) => { s.on('error', () => {}); s.end('ok'); });
    await new Promise((r) => service.listen(0, '127.0.0.1', r));
    const key = deviceKey('dev');
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'dev', fingerprint: key.fingerprint }],
    }), { mode: 0o600 });
    relay = await startRelay(['--config', config, '--listen', RELAY]);
    device = await startDevice(['--product-id', PRODUCT, '--device-id', 'dev', '--key', key.file, '--listen', DEVICE,
      '--no-mdns', '--service', `web=127.0.0.1:${service.address().port}`, '--relay', RELAY, '--token', TOKEN]);
    await waitFor(() => relay.stderr.includes(`device ${PRODUCT}/dev attached`), 'the device to attach');
  });
  after(async () => {
    await device?.stop();
    await relay?.stop();
    service?.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const deviceAttacks = [
    {
      name: '300 silent sockets from 30 sources',
      attack: () => silentSockets({ host: DEVICE, port: 5592, count: 300, sources: 30 }),
      client: direct,
    },
    {
      name: '70 relayed splices that never start their TLS (server key only)',
      attack: async () => {
        const held = await Promise.all(Array.from({ length: 70 }, () => relayConnect({
          host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev', serverKey: SERVER_KEY,
        })));
        assert.ok(held.filter((h) => h.answer?.type === 'ok').length > 0, 'the relay spliced none');
        return { close: () => held.forEach((h) => h.socket.destroy()) };
      },
      client: direct,
      alsoRemote: true,
    },
  ];

  describe('tandem-device', () => {
    for (const row of deviceAttacks) {
      test(row.name, async (t) => {
        const attack = await row.attack();
        try {
          const seen = await legitimate(row.client);
          assert.ifError(seen.error);
          t.diagnostic(`a legitimate client connected in ${seen.ms.toFixed(0)} ms during the attack`);
          if (row.alsoRemote) {
            const r = await legitimate(() => remote());
            assert.ifError(r.error);
            t.diagnostic(`a legitimate remote client connected in ${r.ms.toFixed(0)} ms`);
          }
        } finally {
          attack.close();
        }
        assert.equal(device.proc.exitCode, null);
      });
    }
  });

  const relayAttacks = [
    {
      name: '300 silent sockets from 30 sources',
      attack: () => silentSockets({ host: RELAY_HOST, port: 5593, count: 300, sources: 30 }),
    },
  ];

  describe('tandem-relay', () => {
    for (const row of relayAttacks) {
      test(row.name, async (t) => {
        const attack = await row.attack();
        try {
          const seen = await legitimate(() => remote());
          assert.ifError(seen.error);
          t.diagnostic(`a legitimate remote client connected in ${seen.ms.toFixed(0)} ms during the attack`);
        } finally {
          attack.close();
        }
        assert.equal(relay.proc.exitCode, null);
      });
    }
  });
});
