'use strict';
// A fleet whose Redis fails over: one primary, one replica and three
// redis-sentinel processes on loopback; the relays find the primary through
// Sentinel. The primary is killed: the relays reach the new one, record their
// attachments there again, and cross-relay connects work again.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { startDevice, startRelay, runToEnd, bin } = require('./helpers/processes');
const { deviceKey, listen, waitFor } = require('./helpers/relay-kit');
const redis = require('./helpers/redis');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const PRODUCT = 'sent-p';
const SERVER_KEY = 'sentinel-test-SERVERKEY-0123456789';
const TOKEN = 'sentinel-test-TOKEN-0123456789abcdef';
const RELAY_PASSWORD = 'sentinel-test-REDISPASSWORD-0123456789';
const PRIMARY = 'tandem-primary';
const RELAYS = { a: '127.0.0.244:5593', b: '127.0.0.245:5593' };

const haveSentinel = () => redis.available() && spawnSync('redis-sentinel', ['--version']).status === 0;

const cli = (port, ...args) => runToEnd('redis-cli', ['-h', '127.0.0.1', '-p', String(port), ...args]);

describe('a fleet on Redis Sentinel', { skip: !haveSentinel() && 'redis-sentinel is not installed (apt-get install redis-sentinel)' }, () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-sentinel-test-'));
  const started = [];
  const stores = [];
  let primary;
  let replica;
  const ports = {};
  let url;
  let echo;
  let dev;
  const relays = {};

  const remote = (via, ms = 5000) => {
    process.env.TANDEM_RELAY = via;
    return tandem.connectToRemote(PRODUCT, 'dev-1', TOKEN, SERVER_KEY, ms);
  };
  const reaches = async (via) => {
    try { const c = await remote(via); await c.close(); return true; } catch { return false; }
  };

  before(async () => {
    echo = net.createServer((s) => s.pipe(s).on('error', () => {}));
    const echoPort = await listen(echo);
    ports.primary = await redis.freePort();
    primary = await redis.startRedis({ dir: path.join(tmp, 'primary'), port: ports.primary, relayPassword: RELAY_PASSWORD });
    stores.push(primary);
    ports.replica = await redis.freePort();
    replica = await redis.startRedis({ dir: path.join(tmp, 'replica'), port: ports.replica, relayPassword: RELAY_PASSWORD,
      replicaOf: `127.0.0.1 ${ports.primary}` });
    stores.push(replica);
    await waitFor(async () => /master_link_status:up/.test((await cli(ports.replica, 'INFO', 'replication')).stdout), 'the replica to sync');
    ports.sentinels = [];
    for (let i = 0; i < 3; i++) {
      const port = await redis.freePort();
      ports.sentinels.push(port);
      stores.push(await redis.startRedis({ dir: path.join(tmp, `sentinel-${i}`), port, sentinel: [
        `sentinel monitor ${PRIMARY} 127.0.0.1 ${ports.primary} 2`,
        `sentinel down-after-milliseconds ${PRIMARY} 1000`,
        `sentinel failover-timeout ${PRIMARY} 10000`,
        `sentinel parallel-syncs ${PRIMARY} 1`,
      ] }));
    }
    // Each sentinel knows the replica and the two others before anything fails.
    await waitFor(async () => {
      for (const port of ports.sentinels) {
        const info = (await cli(port, 'INFO', 'sentinel')).stdout;
        if (!/slaves=1,sentinels=3/.test(info)) return false;
      }
      return true;
    }, 'the sentinels to know each other and the replica', 30000, 200);

    url = `redis-sentinel://${ports.sentinels.map((p) => `127.0.0.1:${p}`).join(',')}/${PRIMARY}`;
    const admin = `redis://127.0.0.1:${ports.primary}`;
    const run = (args, input) => new Promise((resolve) => {
      const p = require('node:child_process').spawn(bin('tandem-relay'), ['registry', '--redis', admin, ...args]);
      let err = '';
      p.stderr.on('data', (d) => { err += d; });
      p.on('exit', (code) => resolve({ code, err }));
      p.stdin.end(input || '');
    });
    assert.equal((await run(['add-product', PRODUCT], `${SERVER_KEY}\n`)).code, 0);
    const key = deviceKey(tmp, 'dev-1');
    assert.equal((await run(['add-device', PRODUCT, 'dev-1', key.fingerprint])).code, 0);
    await cli(ports.primary, 'WAIT', '1', '2000');

    const env = { TANDEM_REDIS_USER: redis.RELAY_USER, TANDEM_REDIS_PASSWORD: RELAY_PASSWORD };
    for (const [name, at] of Object.entries(RELAYS)) {
      relays[name] = await startRelay(['--redis', url, '--listen', at], { env });
      started.push(relays[name]);
    }
    dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'dev-1', '--key', key.file, '--listen', '127.0.0.246',
      '--no-mdns', '--token', TOKEN, '--service', `echo=127.0.0.1:${echoPort}`, '--relay', RELAYS.a, '--relay', RELAYS.b,
      '--relay-retry-max', '500']);
    started.push(dev);
    await waitFor(() => relays.a.stderr.includes(`device ${PRODUCT}/dev-1 attached`), 'the device to attach to A');
  });

  after(async () => {
    if (process.env.FLEET_DEBUG) for (const p of started) console.error(p.proc.spawnargs.join(' '), '\n', p.stderr);
    delete process.env.TANDEM_RELAY;
    await Promise.all(started.map((p) => p.stop()));
    await Promise.all(stores.map((s) => s.stop()));
    echo.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('the relays find the primary through Sentinel, and follow it when it fails over', async () => {
    assert.match(relays.a.stderr, new RegExp(`one of a fleet: Redis primary ${PRIMARY} of Sentinel 127\\.0\\.0\\.1:\\d+,127\\.0\\.0\\.1:\\d+,127\\.0\\.0\\.1:\\d+ database 0 as tandem-relay`));
    await waitFor(() => reaches(RELAYS.b), 'a client at B to reach the device at A', 15000, 200);

    const killed = Date.now();
    await primary.stop('SIGKILL');
    // Redis is gone for a while: the client at B is refused, not held.
    const newPrimary = await waitFor(async () => {
      const r = await cli(ports.sentinels[0], 'SENTINEL', 'get-master-addr-by-name', PRIMARY);
      return r.stdout.includes(String(ports.replica)) && ports.replica;
    }, 'Sentinel to promote the replica', 30000, 100);
    const promoted = Date.now();
    await waitFor(() => reaches(RELAYS.b), 'a client at B to reach the device again', 30000, 100);
    const back = Date.now();
    console.log(`# failover: the sentinels named the new primary ${promoted - killed} ms after the old one was killed; ` +
      `a client at B reached the device at A again ${back - killed} ms after the kill`);

    // A's attachment record is on the new primary, and the registry came with the replica.
    const record = await cli(newPrimary, 'KEYS', 'tandem:attachment:*');
    assert.match(record.stdout, /tandem:attachment:6:sent-p:dev-1/);
    const list = await runToEnd(bin('tandem-relay'), ['registry', '--redis', `redis://127.0.0.1:${newPrimary}`, 'list']);
    assert.match(list.stdout, new RegExp(`^device ${PRODUCT}/dev-1 [0-9a-f]{64} attached at ${RELAYS.a}$`, 'm'));
    for (const r of [relays.a, relays.b]) {
      assert.match(r.stderr, /unreachable .*degraded/);
      assert.match(r.stderr, /reachable again/);
      assert.equal(r.proc.exitCode, null);
    }
  });
});
