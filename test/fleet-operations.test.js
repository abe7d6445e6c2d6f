'use strict';
// A fleet's Redis as operators meet it, each with a real redis-server on
// loopback: one that refuses the relay or never answers at start, one that
// hangs, one that lost its data, and the registry's backup and restore.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { bin, startDevice, startRelay, runToEnd } = require('./helpers/processes');
const { deviceKey, listen, waitFor, rejection } = require('./helpers/relay-kit');
const redis = require('./helpers/redis');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const PRODUCT = 'fops-p';
const SERVER_KEY = 'fops-test-SERVERKEY-0123456789abcdef';
const TOKEN = 'fops-test-TOKEN-0123456789abcdef';
const RELAY_PASSWORD = 'fops-test-REDISPASSWORD-0123456789';
const RELAYS = { a: '127.0.0.236:5593', b: '127.0.0.237:5593' };
const NOT_ATTACHED = 'The device is not attached to the relay';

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe('a fleet and its Redis', { skip: !redis.available() && 'redis-server is not installed (apt-get install redis-server)' }, () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-fops-test-'));
  const started = [];
  const env = { TANDEM_REDIS_USER: redis.RELAY_USER, TANDEM_REDIS_PASSWORD: RELAY_PASSWORD };
  let store;
  let url;
  let echo;
  let devKey;
  let dev;
  const relays = {};
  const attachedAt = (relay) => relay.stderr.includes(`device ${PRODUCT}/dev-1 attached`);
  const remote = (via, ms = 15000) => {
    process.env.TANDEM_RELAY = via;
    return tandem.connectToRemote(PRODUCT, 'dev-1', TOKEN, SERVER_KEY, ms);
  };

  before(async () => {
    echo = net.createServer((s) => s.pipe(s).on('error', () => {}));
    const echoPort = await listen(echo);
    store = await redis.startRedis({ dir: path.join(tmp, 'redis'), port: await redis.freePort(), relayPassword: RELAY_PASSWORD });
    url = store.url;
    assert.equal((await registry(url, ['add-product', PRODUCT], `${SERVER_KEY}\n`)).code, 0);
    devKey = deviceKey(tmp, 'dev-1');
    assert.equal((await registry(url, ['add-device', PRODUCT, 'dev-1', devKey.fingerprint])).code, 0);
    for (const [name, at] of Object.entries(RELAYS)) {
      relays[name] = await startRelay(['--redis', url, '--listen', at], { env });
      started.push(relays[name]);
    }
    // Attached to A (the first of its list): clients at B need the fleet to find it.
    dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'dev-1', '--key', devKey.file,
      '--listen', '127.0.0.238:5592', '--no-mdns', '--token', TOKEN, '--service', `echo=127.0.0.1:${echoPort}`,
      '--relay', RELAYS.a, '--relay', RELAYS.b, '--relay-retry-max', '500']);
    started.push(dev);
    await waitFor(() => attachedAt(relays.a), 'dev-1 to attach to A');
  });

  after(async () => {
    if (process.env.FLEET_DEBUG) for (const p of started) console.error(p.proc.spawnargs.join(' '), '\n', p.stderr);
    delete process.env.TANDEM_RELAY;
    try { process.kill(store && store.pid, 'SIGCONT'); } catch { /* not stopped */ }
    await Promise.all(started.map((p) => p.stop('SIGKILL')));
    if (store) await store.stop();
    echo.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('at start, a Redis that refuses the relay or never answers ends it with the reason; --check says what it found', async () => {
    const closed = await redis.freePort();
    const acl = await runToEnd('redis-cli', ['-u', url, 'ACL', 'SETUSER', 'fops-noperm', 'on', '>fops-noperm-0123456789', '~*', '-@all', '+auth', '+ping']);
    assert.equal(acl.status, 0, acl.stderr);
    const cases = [
      ['a wrong password', [url], { TANDEM_REDIS_USER: redis.RELAY_USER, TANDEM_REDIS_PASSWORD: 'wrong-password-0123456789' }, 1,
        /refused the relay: authentication failed: Redis said: WRONGPASS/, 3000],
      ['a user without the permissions', [url], { TANDEM_REDIS_USER: 'fops-noperm', TANDEM_REDIS_PASSWORD: 'fops-noperm-0123456789' }, 1,
        /refused the relay: Redis said: NOPERM/, 3000],
      ['nothing listening, a start timeout of 2 s', [`redis://127.0.0.1:${closed}`, '--redis-start-timeout', '2'], {}, 1,
        /unreachable for 2 s \(cannot connect: Connection refused\)/, 6000],
    ];
    for (const [name, redisArgs, extraEnv, status, said, bound] of cases) {
      const t0 = Date.now();
      const r = await runToEnd(bin('tandem-relay'), ['--redis', ...redisArgs, '--listen', '127.0.0.239:5593'],
        { env: { ...process.env, ...extraEnv } });
      const ms = Date.now() - t0;
      if (said) assert.match(r.stderr, said, name);
      assert.equal(r.status, status, `${name}: ${r.stderr}`);
      assert.ok(ms < bound, `${name}: ended after ${ms} ms`);
      assert.equal(r.stderr.includes(RELAY_PASSWORD) || r.stderr.includes('wrong-password-0123456789'), false);
      assert.equal(r.stdout.includes('"event":"ready"'), false, name);
    }
    // A hangup while the start waits for Redis does not end it: only the start timeout does.
    const waiting = spawn(bin('tandem-relay'), ['--redis', `redis://127.0.0.1:${closed}`, '--redis-start-timeout', '2',
      '--listen', '127.0.0.239:5593'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let waited = '';
    waiting.stderr.on('data', (d) => { waited += d; });
    await waitFor(() => waited.includes('waiting for it'), 'the relay to wait for Redis');
    waiting.kill('SIGHUP');
    assert.deepEqual(await new Promise((resolve) => waiting.on('exit', (code, signal) => resolve({ code, signal }))),
      { code: 1, signal: null });
    const check = await runToEnd(bin('tandem-relay'), ['--redis', url, '--listen', '127.0.0.239:5593', '--check'], { env: { ...process.env, ...env } });
    assert.equal(check.status, 0, check.stderr);
    assert.match(check.stdout, /one of a fleet: Redis 127\.0\.0\.1:\d+ database 0 as tandem-relay answers, advertised as 127\.0\.0\.239:5593\nregistry: 1 products and 1 devices\n/);
  });

  test('SIGHUP: a fleet relay reloads its limits file, or says there is nothing to reload', async () => {
    const limits = path.join(tmp, 'limits.json');
    fs.writeFileSync(limits, JSON.stringify({ products: [], devices: [], limits: { spliceTimeoutMs: 3000 } }), { mode: 0o600 });
    const withFile = await startRelay(['--redis', url, '--config', limits, '--listen', '127.0.0.240:5593'], { env });
    started.push(withFile);
    withFile.proc.kill('SIGHUP');
    await waitFor(() => withFile.stderr.includes(`limits reloaded from ${limits}`), 'the limits to reload');
    fs.writeFileSync(limits, JSON.stringify({ products: [{ productId: 'x', serverKeys: [SERVER_KEY] }], devices: [] }));
    withFile.proc.kill('SIGHUP');
    await waitFor(() => /configuration not reloaded, the previous one stays: .*products and devices live in Redis/.test(withFile.stderr), 'the refusal');
    relays.b.proc.kill('SIGHUP');
    await waitFor(() => relays.b.stderr.includes('SIGHUP: nothing to reload'), 'B to say so');
    assert.equal(withFile.proc.exitCode, null);
    assert.equal(relays.b.proc.exitCode, null);
    await withFile.stop();
  });

  test('Redis hung (SIGSTOP): a client at B is refused at once, a client at A still gets through; both recover on SIGCONT', async () => {
    const c = await remote(RELAYS.b);
    await c.close();
    process.kill(store.pid, 'SIGSTOP');
    const times = [];
    try {
      for (let i = 0; i < 15; i++) {
        const t0 = process.hrtime.bigint();
        assert.match(await rejection(remote(RELAYS.b, 5000)), new RegExp(NOT_ATTACHED), `refusal ${i}`);
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
      const own = await remote(RELAYS.a, 5000);
      await own.close();
    } finally {
      process.kill(store.pid, 'SIGCONT');
    }
    // The bound is the relay's 40 ms look-up deadline; the assertion leaves room for a busy machine.
    console.log(`# refusals with Redis hung: median ${median(times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms over ${times.length}`);
    assert.ok(Math.max(...times) < 1000, `every refusal came before the 1 s command bound: ${times.join(', ')}`);
    assert.match(relays.b.stderr, /the fleet's Redis cannot be asked now, so where the device is attached is unknown/);
    await waitFor(async () => {
      try { const again = await remote(RELAYS.b, 5000); await again.close(); return true; } catch { return false; }
    }, 'B to reach the device again', 15000);
  });

  test('export, then FLUSHALL: no device is detached, and import restores; clear applies an empty registry at once', async () => {
    const file = path.join(tmp, 'backup.json');
    const exported = await registry(url, ['export', file]);
    assert.equal(exported.code, 0, exported.stderr);
    assert.match(exported.stderr, /exported 1 products and 1 devices/);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const backup = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(backup.products, [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }]);
    assert.deepEqual(backup.devices, [{ productId: PRODUCT, deviceId: 'dev-1', fingerprint: devKey.fingerprint }]);
    // Never over a file that is there; to standard output with a warning.
    assert.match((await registry(url, ['export', file])).stderr, /cannot create .*backup\.json: File exists/);
    const out = await registry(url, ['export']);
    assert.deepEqual(JSON.parse(out.stdout), backup);
    assert.match(out.stderr, /holds every server key in the clear/);
    // It is a configuration file a relay on its own takes.
    const check = await runToEnd(bin('tandem-relay'), ['--config', file, '--check']);
    assert.equal(check.status, 0, check.stderr);

    const flush = await runToEnd('redis-cli', ['-u', url, 'FLUSHALL']);
    assert.equal(flush.status, 0, flush.stderr);
    await waitFor(() => relays.a.stderr.includes('the registry in Redis is empty, but the last one read had 1 devices: not applied'), 'A to hold the registry');
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(relays.a.stderr.includes(`device ${PRODUCT}/dev-1 detached`), false);
    const own = await remote(RELAYS.a);
    await own.close();

    const imported = await registry(url, ['import', file]);
    assert.equal(imported.code, 0, imported.stderr);
    assert.equal(imported.stdout, 'imported 1 products and 1 devices\n');
    await waitFor(() => relays.a.stderr.includes('the registry in Redis has devices again: 1 products and 1 devices'), 'A to see it back');
    await waitFor(async () => {
      try { const c = await remote(RELAYS.b, 5000); await c.close(); return true; } catch { return false; }
    }, 'a client at B to reach the device again', 15000);
    const listed = await registry(url, ['list']);
    assert.match(listed.stdout, new RegExp(`^device ${PRODUCT}/dev-1 ${devKey.fingerprint} attached at ${RELAYS.a}$`, 'm'));

    // Bad input changes nothing.
    const broken = path.join(tmp, 'broken.json');
    fs.writeFileSync(broken, '{"products":[{"productId":"x","serverKeys":["short"]}],"devices":[]}', { mode: 0o600 });
    for (const [args, said] of [[['import', broken], /serverKeys\[0\]: must be a string of 16 to 1024 bytes/],
      [['import', path.join(tmp, 'none.json')], /none\.json: no such file/], [['import'], /not valid JSON/]]) {
      const r = await registry(url, args, args.length === 1 ? 'not json' : '');
      assert.equal(r.code, 1, args.join(' '));
      assert.match(r.stderr, said, args.join(' '));
    }
    assert.deepEqual(JSON.parse((await registry(url, ['export'])).stdout), backup);

    const cleared = await registry(url, ['clear']);
    assert.equal(cleared.code, 0, cleared.stderr);
    await waitFor(() => relays.a.stderr.includes(`device ${PRODUCT}/dev-1 detached: no longer listed`), 'A to detach at once', 5000);
    assert.match(relays.a.stderr, /the registry in Redis was cleared: every device is detached/);
    assert.equal((await registry(url, ['import', file])).code, 0);
  });

  test('no secret reaches a log', () => {
    for (const p of started)
      for (const secret of [SERVER_KEY, TOKEN, RELAY_PASSWORD]) assert.equal(p.stderr.includes(secret), false);
  });
});
