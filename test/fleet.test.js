'use strict';
// A fleet of three relays sharing one registry in a real redis-server that
// this test starts on loopback: a client at any relay reaches a device
// attached to another; a relay that dies loses its devices to the others; a
// Redis that stops leaves each relay serving its own; the registry command
// lets devices in and out.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { bin, startDevice, startRelay } = require('./helpers/processes');
const { deviceKey, listen, echoThrough, waitFor, rejection, notConnectedWith } = require('./helpers/relay-kit');
const redis = require('./helpers/redis');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const PRODUCT = 'fleet-p';
const SERVER_KEY = 'fleet-test-SERVERKEY-0123456789abcdef';
const TOKEN = 'fleet-test-TOKEN-0123456789abcdef';
const RELAY_PASSWORD = 'fleet-test-REDISPASSWORD-0123456789';
const RELAYS = { a: '127.0.0.81:5593', b: '127.0.0.82:5593', c: '127.0.0.83:5593' };
const CONNECT_MS = 20000;
const NOT_ATTACHED = 'The device is not attached to the relay';

function relayed(deviceId, relay) {
  process.env.TANDEM_RELAY = relay;
  return tandem.connectToRemote(PRODUCT, deviceId, TOKEN, SERVER_KEY, CONNECT_MS);
}

// `tandem-relay registry` as an operator runs it; resolves with its exit code and output.
function registry(url, args, input = '') {
  return new Promise((resolve, reject) => {
    const p = spawn(bin('tandem-relay'), ['registry', '--redis', url, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('error', reject);
    p.on('exit', (code) => resolve({ code, stdout, stderr }));
    p.stdin.end(input);
  });
}

// Bytes through a tunnel opened over `c`, checked by hash both ways.
async function carries(c, total = 3 * 1024 * 1024 + 7) {
  const port = await c.openTcpTunnel('echo', 0);
  const r = await echoThrough(port, total);
  assert.equal(r.bytes, total);
  assert.equal(r.got, r.sent);
  await c.closeTcpTunnel();
}

const count = (text, needle) => text.split(needle).length - 1;

describe('a relay fleet on one Redis', { skip: !redis.available() && 'redis-server is not installed (apt-get install redis-server)' }, () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-fleet-test-'));
  const started = [];
  const relays = {};
  let store, url, echo, echoPort, devKey, dev;

  const attachedAt = (relay, deviceId) => relay.stderr.includes(`device ${PRODUCT}/${deviceId} attached`);

  async function device(deviceId, key, listenAt, relayList) {
    const d = await startDevice(['--product-id', PRODUCT, '--device-id', deviceId, '--key', key.file,
      '--listen', `${listenAt}:5592`, '--no-mdns', '--token', TOKEN, '--service', `echo=127.0.0.1:${echoPort}`,
      '--relay-retry-max', '1000', ...relayList.flatMap((r) => ['--relay', r])]);
    started.push(d);
    return d;
  }

  before(async () => {
    echo = net.createServer((s) => s.pipe(s));
    echoPort = await listen(echo);
    store = await redis.startRedis({ dir: path.join(tmp, 'redis'), port: await redis.freePort(), relayPassword: RELAY_PASSWORD });
    url = store.url;
    const added = await registry(url, ['add-product', PRODUCT], `${SERVER_KEY}\n`);
    assert.equal(added.code, 0, added.stderr);
    devKey = deviceKey(tmp, 'dev-1');
    const dev1 = await registry(url, ['add-device', PRODUCT, 'dev-1', devKey.fingerprint.toUpperCase()]);
    assert.equal(dev1.code, 0, dev1.stderr);

    // Short pings, so that records of a dead relay expire within the test.
    const limits = path.join(tmp, 'limits.json');
    fs.writeFileSync(limits, JSON.stringify({ products: [], devices: [], limits: { pingIntervalMs: 500, spliceTimeoutMs: 3000 } }), { mode: 0o600 });
    const env = { TANDEM_REDIS_USER: redis.RELAY_USER, TANDEM_REDIS_PASSWORD: RELAY_PASSWORD };
    for (const [name, at] of Object.entries(RELAYS)) {
      // Debug: the tests follow the steps of a cross-relay connect.
      relays[name] = await startRelay(['--redis', url, '--config', limits, '--listen', at, '--log-level', 'debug'], { env });
      started.push(relays[name]);
    }
    dev = await device('dev-1', devKey, '127.0.0.84', [RELAYS.a, RELAYS.b, RELAYS.c]);
    await waitFor(() => attachedAt(relays.a, 'dev-1'), 'dev-1 to attach to relay A');
  });

  after(async () => {
    if (process.env.FLEET_DEBUG) for (const p of started) console.error(p.proc.spawnargs.join(' '), '\n', p.stderr);
    delete process.env.TANDEM_RELAY;
    await Promise.all(started.map((p) => p.stop()));
    if (store) await store.stop();
    echo.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('a client at relay B or C reaches the device attached to relay A, bytes intact', async () => {
    for (const via of ['b', 'c']) {
      const c = await relayed('dev-1', RELAYS[via]);
      try {
        assert.equal(c.route, 'relay connection');
        assert.equal(c.deviceFingerprint, devKey.fingerprint);
        await carries(c);
      } finally {
        await c.close();
      }
      assert.match(relays[via].stderr, new RegExp(`for ${PRODUCT}/dev-1: asked the fleet for the device`));
      // close resolves once the connection is unusable; the splice ends right after.
      await waitFor(() => /splice ended \(\d+ bytes to the device/.test(relays[via].stderr), `the splice at ${via} to end`);
    }
    // A sent the device to each, and the device opened its data connections there.
    assert.match(relays.a.stderr, new RegExp(`dev-1 asked to open a data connection at ${RELAYS.b}`));
    assert.match(relays.a.stderr, new RegExp(`dev-1 asked to open a data connection at ${RELAYS.c}`));
    assert.equal(relays.a.stderr.includes('splice ended'), false, 'no splice ran through A');
    // The client's address came along through the fleet, so the device can slow a guesser per client.
    for (const via of ['b', 'c']) {
      assert.match(dev.stderr, new RegExp(`from relay tcp ${RELAYS[via].replace(/\./g, '\\.')}, client 127\\.0\\.0\\.1 \\(relay\\): accepted`));
    }
  });

  test('a device only opens data connections at relays of its own list', async () => {
    // A relay that is not in the device's list asks for it through the fleet.
    const limits = path.join(tmp, 'limits.json');
    const stranger = await startRelay(['--redis', url, '--config', limits, '--listen', '127.0.0.85:5593'],
      { env: { TANDEM_REDIS_USER: redis.RELAY_USER, TANDEM_REDIS_PASSWORD: RELAY_PASSWORD } });
    started.push(stranger);
    await waitFor(() => stranger.stderr.includes('listening on'), 'the stranger relay');
    assert.match(await rejection(relayed('dev-1', '127.0.0.85:5593')), notConnectedWith(NOT_ATTACHED));
    assert.match(dev.stderr, /ignored a request to open a data connection at 127\.0\.0\.85:5593, which is not one of its --relay addresses/);
    await stranger.stop();
  });

  test('relay A killed: the device attaches to B or C within its backoff, and clients reach it from either', async () => {
    relays.a.proc.kill('SIGKILL');
    await relays.a.exited;
    await waitFor(() => attachedAt(relays.b, 'dev-1') || attachedAt(relays.c, 'dev-1'), 'dev-1 to move', 10000);
    relays.holder = attachedAt(relays.b, 'dev-1') ? relays.b : relays.c;
    relays.other = relays.holder === relays.b ? relays.c : relays.b;
    for (const via of [RELAYS.b, RELAYS.c]) {
      const c = await relayed('dev-1', via);
      try {
        assert.equal(c.deviceFingerprint, devKey.fingerprint);
        await carries(c, 256 * 1024);
      } finally {
        await c.close();
      }
    }
    const list = await registry(url, ['list']);
    assert.equal(list.code, 0, list.stderr);
    const holderAt = relays.holder === relays.b ? RELAYS.b : RELAYS.c;
    assert.match(list.stdout, new RegExp(`^device ${PRODUCT}/dev-1 ${devKey.fingerprint} attached at ${holderAt}$`, 'm'));
    assert.match(list.stdout, new RegExp(`^product ${PRODUCT}: 1 server keys$`, 'm'));
  });

  test('Redis stopped: each relay serves its own attachments, says once it is degraded, and recovers when Redis is back', async () => {
    const { holder, other } = relays;
    const holderAt = holder === relays.b ? RELAYS.b : RELAYS.c;
    const otherAt = other === relays.b ? RELAYS.b : RELAYS.c;
    await store.stop();
    await waitFor(() => holder.stderr.includes('degraded') && other.stderr.includes('degraded'), 'the relays to notice');

    let c = await relayed('dev-1', holderAt);
    await carries(c, 128 * 1024);
    await c.close();
    // The other relay cannot ask where the device is: it refuses at once.
    for (let i = 0; i < 3; i++) assert.match(await rejection(relayed('dev-1', otherAt)), notConnectedWith(NOT_ATTACHED));
    assert.equal(count(other.stderr, 'degraded'), 1, 'the degraded state is logged once');

    await store.start();
    await waitFor(() => holder.stderr.includes('reachable again') && other.stderr.includes('reachable again'),
      'the relays to reach Redis again', 10000);
    c = await relayed('dev-1', otherAt);
    assert.equal(c.deviceFingerprint, devKey.fingerprint);
    await carries(c, 128 * 1024);
    await c.close();
  });

  test('the registry command: a device added attaches by itself; removed, it is detached and refused', async () => {
    const live = [RELAYS.b, RELAYS.c];
    const key = deviceKey(tmp, 'dev-2');
    const dev2 = await device('dev-2', key, '127.0.0.86', live);
    await waitFor(() => dev2.stderr.includes('refused the attachment: not-listed'), 'dev-2 to be refused');

    const add = await registry(url, ['add-device', PRODUCT, 'dev-2', key.fingerprint]);
    assert.equal(add.code, 0, add.stderr);
    await waitFor(() => attachedAt(relays.b, 'dev-2') || attachedAt(relays.c, 'dev-2'), 'dev-2 to attach', 10000);
    const holder = attachedAt(relays.b, 'dev-2') ? relays.b : relays.c;
    const across = holder === relays.b ? RELAYS.c : RELAYS.b;
    const c = await relayed('dev-2', across);
    assert.equal(c.deviceFingerprint, key.fingerprint);
    await c.close();

    const remove = await registry(url, ['remove-device', PRODUCT, 'dev-2']);
    assert.equal(remove.code, 0, remove.stderr);
    await waitFor(() => holder.stderr.includes(`device ${PRODUCT}/dev-2 detached: no longer listed`), 'dev-2 to be cut', 10000);
    for (const via of live) assert.match(await rejection(relayed('dev-2', via)), notConnectedWith(NOT_ATTACHED), via);
    await waitFor(() => dev2.stderr.lastIndexOf('not-listed') > dev2.stderr.lastIndexOf('attached to'),
      'dev-2 to be refused again');
    await dev2.stop();
  });

  test('the registry command refuses bad input clearly and changes nothing', async () => {
    const before = await registry(url, ['list']);
    const cases = [
      [['add-device', PRODUCT, 'dev-3', 'abc'], /fingerprint: must be the device's fingerprint/],
      [['add-device', 'no-such-product', 'dev-3', 'a'.repeat(64)], /no product "no-such-product": add-product first/],
      [['remove-device', PRODUCT, 'never-added'], /no device/],
      [['add-product', PRODUCT], /no server key on standard input/],
      [['add-product', PRODUCT], /serverKeys\[\d\]: must be a string of 16 to 1024 bytes/, 'too-short\n'],
      [['remove-server-key', PRODUCT], /without a server key/, `${SERVER_KEY}\n`],
    ];
    for (const [args, message, input] of cases) {
      const r = await registry(url, args, input);
      assert.equal(r.code, 1, args.join(' '));
      assert.match(r.stderr, message, args.join(' '));
      assert.equal(r.stderr.includes(SERVER_KEY), false);
    }
    const usage = await registry(url, ['add-device', PRODUCT]);
    assert.equal(usage.code, 2);
    assert.deepEqual((await registry(url, ['list'])).stdout, before.stdout);
  });

  test('no secret reaches a log', () => {
    for (const p of started) {
      for (const secret of [SERVER_KEY, TOKEN, RELAY_PASSWORD]) {
        assert.equal(p.stderr.includes(secret), false, `${secret} in ${p.proc.spawnargs.join(' ')}'s log`);
      }
    }
  });
});
