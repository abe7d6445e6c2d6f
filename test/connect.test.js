'use strict';
// Connections end to end: real tandem-device processes on loopback, the
// addon as the client. Each device has its own address, port 5592.
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { deviceMulticastSkip, startDevice } = require('./helpers/processes');
const { inNamespace } = require('../scripts/netns');

const tandem = require(path.resolve(__dirname, '..'));
const { waitFor } = require('./helpers/wait');

const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
const NOT_CONNECTED = 'not connected';
const TEXT = {
  CONNECTION_REFUSED: 'The connection was refused',
  CHANNEL_DISABLED: 'The channel is disabled by the options',
  NOT_FOUND: 'Not found',
  FUTURE_NOT_RESOLVED: 'The future is not resolved yet',
};
const HEX64 = /^[0-9a-f]{64}$/;
const multicastSkip = (!inNamespace() && 'sends multicast: run inside the private network namespace (npm test)') || deviceMulticastSkip;

function device(address, id, extra = ['--no-mdns']) {
  return startDevice(['--product-id', 'pr-conn', '--device-id', id, '--listen', address, ...extra]);
}

describe('direct candidates', () => {
  let dev;
  before(async () => { dev = await device('127.0.0.31', 'de-31'); });
  after(() => dev.stop());

  test('connect, read the accessors, close; every connect has its own client key', async () => {
    const seen = new Set();
    for (let i = 0; i < 3; i++) {
      const c = await tandem.connectToDirectCandidate('127.0.0.31');
      assert.ok(c instanceof tandem.TandemConnection);
      assert.equal(c.deviceFingerprint, dev.info.fingerprint);
      assert.match(c.clientFingerprint, HEX64);
      assert.notEqual(c.clientFingerprint, c.deviceFingerprint);
      seen.add(c.clientFingerprint);
      assert.equal(c.route, DIRECT);
      assert.equal(c.tcpPort, 0);
      assert.equal(await c.close(), undefined);
      assert.deepEqual([c.deviceFingerprint, c.clientFingerprint, c.tcpPort, c.route], ['', '', 0, NOT_CONNECTED]);
      assert.equal(await c.close(), undefined);
    }
    assert.equal(seen.size, 3);
    await waitFor(() => (dev.stderr.match(/\): closed/g) || []).length >= 3, 'the device to log three closes');
    // One accept line per connection names the client's key, never a secret.
    assert.equal((dev.stderr.match(/\(direct\): accepted, client [0-9a-f]{64}/g) || []).length >= 3, true);
  });

  test('a connection dropped by the application is closed at the device when collected', async (t) => {
    if (typeof global.gc !== 'function') return t.skip('needs node --expose-gc');
    const closesBefore = (dev.stderr.match(/\): closed/g) || []).length;
    await (async () => {
      const c = await tandem.connectToDirectCandidate('127.0.0.31');
      assert.equal(c.route, DIRECT);
    })();
    await waitFor(() => {
      global.gc();
      return (dev.stderr.match(/\): closed/g) || []).length > closesBefore;
    }, 'the collected connection to close at the device', 10000);
  });
});

test('nobody listening: the two channel texts, ending in one line feed', async () => {
  await assert.rejects(tandem.connectToDirectCandidate('127.0.0.32'), (e) => {
    assert.equal(e.message,
      `Not connected, local status: ${TEXT.CONNECTION_REFUSED}, remote status: ${TEXT.CHANNEL_DISABLED}\n`);
    return true;
  });
});

test('a listener that accepts and never answers: the time limit ends the connect', async () => {
  const held = [];
  const server = net.createServer((s) => held.push(s));
  await new Promise((r) => server.listen(5592, '127.0.0.33', r));
  try {
    const t0 = Date.now();
    await assert.rejects(tandem.connectToDirectCandidate('127.0.0.33', 400), {
      message: `Connect failed: ${TEXT.FUTURE_NOT_RESOLVED}`,
    });
    assert.ok(Date.now() - t0 < 3000);
  } finally {
    for (const s of held) s.destroy();
    server.close();
  }
});

test('a device that stops under an open connection: the route says so, the fingerprints stay', async () => {
  const dev = await device('127.0.0.34', 'de-34');
  try {
    const c = await tandem.connectToDirectCandidate('127.0.0.34');
    const client = c.clientFingerprint;
    assert.equal(c.route, DIRECT);
    await dev.stop();
    // The device says goodbye; no keepalive wait.
    await waitFor(() => c.route === NOT_CONNECTED, 'the route to drop', 3000);
    assert.equal(c.deviceFingerprint, dev.info.fingerprint);
    assert.equal(c.clientFingerprint, client);
    assert.equal(await c.close(), undefined);
    assert.equal(c.route, NOT_CONNECTED);
  } finally {
    await dev.stop();
  }
});

describe('local network', { skip: multicastSkip }, () => {
  let dev;
  before(async () => { dev = await device('127.0.0.35', 'de-35', []); });
  after(() => dev.stop());

  test('connectToLocal finds the device by its ids', async () => {
    const c = await tandem.connectToLocal('pr-conn', 'de-35', 10000);
    assert.equal(c.deviceFingerprint, dev.info.fingerprint);
    assert.equal(c.route, DIRECT);
    await c.close();
    assert.equal(c.route, NOT_CONNECTED);
  });

  test('connectToFoundDevice with an entry of getScanResult', async () => {
    tandem.startScan();
    try {
      await waitFor(() => tandem.getScanResult()['de-35'], 'the scan to find the device', 10000);
    } finally {
      tandem.stopScan();
    }
    const entry = tandem.getScanResult()['de-35'];
    const c = await tandem.connectToFoundDevice(entry, 10000);
    assert.equal(c.deviceFingerprint, dev.info.fingerprint);
    assert.match(c.clientFingerprint, HEX64);
    await c.close();
  });

  test('another device id is not this device: not found, nothing connects', async () => {
    const t0 = Date.now();
    await assert.rejects(tandem.connectToLocal('pr-conn', 'de-other'), {
      message: `Not connected, local status: ${TEXT.NOT_FOUND}, remote status: ${TEXT.CHANNEL_DISABLED}\n`,
    });
    // Bounded by the library itself, without a time limit from the caller.
    assert.ok(Date.now() - t0 < 15000);
    assert.doesNotMatch(dev.stderr, /refused/);
  });
});
