'use strict';
// The tandem command, run as a user runs it.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { describe, test, before, after } = require('node:test');
const { startDevice } = require('./helpers/processes.js');
const { inNamespace } = require('../scripts/netns.js');

const cli = path.resolve(__dirname, '..', 'bin', 'tandem.js');
const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
const env = { ...process.env, TANDEM_SERVER_KEY: '', TANDEM_TOKEN: '' };
const SILENT = '127.0.0.69'; // accepts TCP on port 5592 and never answers

function tandem(args, opts = {}) {
  const r = spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8', timeout: 60000, env, ...opts });
  if (r.error) throw r.error;
  return r;
}

describe('usage', () => {
  test('--help on every command prints its usage and exits 0', () => {
    for (const [args, first] of [
      [['--help'], /^usage: tandem <command>/],
      [['help'], /^usage: tandem <command>/],
      [['scan', '--help'], /^usage: tandem scan \[--watch\] \[--json\] \[--time SECONDS\]/],
      [['connect', '-h'], /^usage: tandem connect <target>/],
      [['tunnel', '--help'], /^usage: tandem tunnel <target> <service>/],
      [['help', 'tunnel'], /^usage: tandem tunnel/],
      [['--version'], new RegExp(`^${require('../package.json').version.replace(/\./g, '\\.')}\n$`)],
    ]) {
      const r = tandem(args);
      assert.equal(r.status, 0, args.join(' '));
      assert.match(r.stdout, first, args.join(' '));
      assert.equal(r.stderr, '', args.join(' '));
    }
  });

  test('mistakes exit 2 with a message saying what is wrong, and start nothing: not even the addon, so no name reaches a resolver', (t) => {
    // Says so on standard error when anything loads a native module.
    const fs = require('node:fs');
    const os = require('node:os');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-cli-hook-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const hook = path.join(dir, 'hook.js');
    fs.writeFileSync(hook, `const dlopen = process.dlopen;
      process.dlopen = function (...args) { process.stderr.write('native module loaded\\n'); return dlopen.apply(this, args); };`);
    const hooked = { env: { ...env, NODE_OPTIONS: `--require ${hook}` } };
    for (const [args, message] of [
      [[], /^usage: tandem <command>/],
      [['frobnicate'], /unknown command "frobnicate"/],
      [['help', 'frobnicate'], /unknown command "frobnicate"/],
      [['connect'], /connect needs exactly one target/],
      [['connect', 'p/'], /bad target "p\/": expected an IP address \(192.168.1.20, ::1, \[::1\]:5592\), PRODUCT\/DEVICE or relay:PRODUCT\/DEVICE$/m],
      [['connect', ' '], /bad target " "/],
      // Bare words and host names are refused with the forms that work, before anything is looked up.
      [['connect', 'kitchen'], /^tandem: bad target "kitchen": not an IP address; .* is named PRODUCT\/DEVICE, as "tandem scan" lists it \(host names are not looked up\)$/m],
      [['connect', 'localhost'], /bad target "localhost": not an IP address/],
      [['connect', '127.60'], /bad target "127.60": not an IP address/],
      [['tunnel', 'oven.example', 'http'], /bad target "oven.example": not an IP address/],
      [['connect', 'oven:5592'], /bad target "oven:5592": "oven" is not an IP address; .*host names are not looked up/],
      [['connect', '127.0.0.1:80'], /bad target "127.0.0.1:80": a device is reached at port 5592 only, as in 127.0.0.1:5592$/m],
      [['connect', '[::1]:80'], /bad target "\[::1\]:80": a device is reached at port 5592 only, as in \[::1\]:5592$/m],
      [['connect', '[127.0.0.1]'], /bad target "\[127.0.0.1\]": brackets hold an IPv6 address/],
      [['connect', '[kitchen]:5592'], /brackets hold an IPv6 address/],
      [['connect', 'p/d/x'], /bad target "p\/d\/x"/],
      [['connect', '/d'], /bad target/],
      [['connect', 'relay:p/'], /bad target/],
      [['connect', 'relay:p/d'], /needs a server key and a token/],
      [['connect', 'relay:p/d', '--token', 't'], /needs a server key and a token/],
      [['connect', '127.0.0.1', '--timeout=-5'], /--timeout needs a number from 0/],
      [['connect', '127.0.0.1', '--pin', 'abc'], /--pin needs a fingerprint of 64 hexadecimal characters/],
      [['connect', '127.0.0.1', '--bogus'], /Unknown option '--bogus'/],
      [['tunnel', '127.0.0.1'], /tunnel needs a target and a service/],
      [['tunnel', '127.0.0.1', 'http', '--port', '65536'], /--port needs a number from 0 to 65535/],
      [['tunnel', '127.0.0.1', 'http', '--port', 'x'], /--port needs a number/],
      [['scan', 'extra'], /scan takes no arguments/],
      [['scan', '--time', 'soon'], /--time needs a number/],
    ]) {
      const r = tandem(args, hooked);
      assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, message, args.join(' '));
      assert.doesNotMatch(r.stderr, /native module loaded/, args.join(' '));
      assert.equal(r.stdout, '', args.join(' '));
    }
    // The hook itself works: a command that connects loads the addon.
    assert.match(tandem(['connect', '127.0.0.61', '--timeout', '500'], hooked).stderr, /native module loaded/);
  });
});

describe('against a device', () => {
  const ADDRESS = '127.0.0.60';
  let device;
  let web;
  let silent;

  before(async () => {
    silent = require('node:net').createServer((sock) => sock.resume());
    await new Promise((r) => silent.listen(5592, SILENT, r));
    web = http.createServer((req, res) => res.end(`hello via ${req.url}`));
    await new Promise((r) => web.listen(0, '127.0.0.1', r));
    device = await startDevice(['--product-id', 'cli-p', '--device-id', 'cli-d', '--no-mdns',
      '--listen', ADDRESS, '--service', `web=127.0.0.1:${web.address().port}`]);
  });
  after(async () => {
    if (device) await device.stop();
    if (web) web.close();
    if (silent) silent.close();
  });

  test('connect IP prints the route and both fingerprints, then exits 0', () => {
    const r = tandem(['connect', ADDRESS]);
    assert.equal(r.status, 0, r.stderr);
    const fp = device.info.fingerprint;
    assert.match(r.stdout, new RegExp(`^route: +${DIRECT.replace(/[.()]/g, '\\$&')}$`, 'm'));
    assert.match(r.stdout, new RegExp(`^device fingerprint: ${fp}$`, 'm'));
    assert.match(r.stdout, /^client fingerprint: [0-9a-f]{64}$/m);

    const j = tandem(['connect', ADDRESS, '--json', '--pin', fp.toUpperCase()]);
    assert.equal(j.status, 0, j.stderr);
    const info = JSON.parse(j.stdout);
    assert.equal(info.route, DIRECT);
    assert.equal(info.routeKind, 'direct');
    assert.equal(info.deviceFingerprint, fp);
    assert.match(info.clientFingerprint, /^[0-9a-f]{64}$/);
    assert.notEqual(info.clientFingerprint, fp);

    // The device's port may be written out.
    const withPort = tandem(['connect', `${ADDRESS}:5592`, '--json']);
    assert.equal(withPort.status, 0, withPort.stderr);
    assert.equal(JSON.parse(withPort.stdout).deviceFingerprint, fp);
  });

  test('connect fails with exit 1 and the helpers\' message, alone on standard error when it is no terminal', () => {
    const wrong = 'ab'.repeat(32);
    for (const [args, line] of [
      [[ADDRESS, '--pin', wrong], `Device fingerprint mismatch: expected ${wrong}, the device presented ${device.info.fingerprint}`],
      // Nobody listens there: the direct channel is refused at once, long before the time limit.
      [['127.0.0.61', '--timeout', '5000'], 'connect to 127.0.0.61: The connection was refused'],
      [['[::1]:5592', '--timeout', '5000'], 'connect to ::1: The connection was refused'],
      [[SILENT, '--timeout', '1000'], `connect to ${SILENT} timed out after 1000 ms`],
    ]) {
      const r = tandem(['connect', ...args]);
      assert.equal(r.status, 1, args.join(' '));
      assert.equal(r.stderr, `tandem: ${line}\n`, args.join(' '));
    }
  });

  // Under `script`, whose pseudo-terminal makes standard error a TTY.
  test('on a terminal a status line says what the command waits for, and is wiped; --quiet has none', () => {
    const line = (extra) => {
      const command = [process.execPath, cli, 'connect', SILENT, '--timeout', '1600', ...extra].map((a) => `'${a}'`).join(' ');
      const r = spawnSync('script', ['-qec', command, '/dev/null'], { encoding: 'utf8', timeout: 30000, env });
      assert.equal(r.status, 1, r.stdout);
      return r.stdout;
    };
    const shown = line([]);
    assert.match(shown, new RegExp(`tandem: connecting to ${SILENT.replace(/\./g, '\\.')}… 1 s`));
    assert.match(shown, new RegExp(`\r\x1b\\[Ktandem: connect to ${SILENT.replace(/\./g, '\\.')} timed out after 1600 ms\r?\n$`));
    assert.equal(line(['--quiet']), `tandem: connect to ${SILENT} timed out after 1600 ms\r\n`);
  });

  // Starts `tandem tunnel ...` and resolves with the process and its ready line.
  function startTunnel(args) {
    const proc = spawn(process.execPath, [cli, 'tunnel', ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal, stderr })));
    const ready = new Promise((resolve, reject) => {
      readline.createInterface({ input: proc.stdout }).on('line', (line) => {
        try {
          const msg = JSON.parse(line);
          if (msg.event === 'ready') resolve(msg);
        } catch { /* not JSON */ }
      });
      exited.then((r) => reject(new Error(`tandem tunnel exited ${r.code ?? r.signal}: ${r.stderr}`)));
    });
    const timer = setTimeout(() => proc.kill('SIGKILL'), 30000);
    exited.then(() => clearTimeout(timer));
    return { proc, ready, exited };
  }

  function get(port, urlPath) {
    return new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path: urlPath, agent: false }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve(body));
      }).on('error', reject);
    });
  }

  for (const signal of ['SIGINT', 'SIGTERM']) {
    test(`tunnel serves the service until ${signal}, then closes it and exits 0`, async () => {
      const t = startTunnel([ADDRESS, 'web', '--json']);
      const ready = await t.ready;
      assert.equal(ready.host, '127.0.0.1');
      assert.equal(ready.service, 'web');
      assert.equal(ready.deviceFingerprint, device.info.fingerprint);
      assert.equal(await get(ready.port, '/one'), 'hello via /one');
      assert.equal(await get(ready.port, '/two'), 'hello via /two');
      t.proc.kill(signal);
      const r = await t.exited;
      assert.equal(r.code, 0, r.stderr);
      await assert.rejects(get(ready.port, '/after'), /ECONNREFUSED/);
    });
  }

  test('tunnel on a chosen port, and the human-readable ready line', async () => {
    const probe = require('node:net').createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    const port = probe.address().port;
    await new Promise((r) => probe.close(r));
    const proc = spawn(process.execPath, [cli, 'tunnel', ADDRESS, 'web', '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'], env });
    let out = '';
    const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
    await new Promise((resolve, reject) => {
      proc.stdout.on('data', (d) => { out += d; if (out.includes('Ctrl-C')) resolve(); });
      exited.then(() => reject(new Error(`exited early: ${out}`)));
    });
    assert.match(out, new RegExp(`^tunnel to "web" on ${ADDRESS.replace(/\./g, '\\.')}: 127\\.0\\.0\\.1:${port}$`, 'm'));
    assert.equal(await get(port, '/x'), 'hello via /x');
    proc.kill('SIGINT');
    assert.equal(await exited, 0);
  });

  test('tunnel to a service the device does not offer exits 1 with the reason', async () => {
    const t = startTunnel([ADDRESS, 'nope', '--json']);
    await assert.rejects(t.ready);
    const r = await t.exited;
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'tandem: tunnel to "nope": The device does not offer the service\n');
  });

  test('tunnel exits 1 when the device goes away', async () => {
    const other = await startDevice(['--product-id', 'cli-p', '--device-id', 'cli-d2', '--no-mdns',
      '--listen', '127.0.0.62', '--service', `web=127.0.0.1:${web.address().port}`]);
    try {
      const t = startTunnel(['127.0.0.62', 'web', '--json']);
      await t.ready;
      await other.stop();
      const r = await t.exited;
      assert.equal(r.code, 1);
      assert.match(r.stderr, /the device ended the connection/);
    } finally {
      await other.stop();
    }
  });
});

describe('relay targets', () => {
  const crypto = require('node:crypto');
  const fs = require('node:fs');
  const os = require('node:os');
  const { startRelay } = require('./helpers/processes.js');
  const RELAY = '127.0.0.67:5593';
  const PRODUCT = 'cli-relay-p';
  const SERVER_KEY = 'cli-relay-server-key-0123456789';
  const TOKEN = 'cli-relay-token-abcdef';
  let dir;
  let relay;
  let device;
  let fingerprint;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-cli-relay-'));
    // The device's key is made here so that the relay's list can name it.
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const keyFile = path.join(dir, 'device.key');
    fs.writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    fingerprint = crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
    const config = path.join(dir, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'cli-relay-d', fingerprint }],
    }), { mode: 0o600 });
    relay = await startRelay(['--config', config, '--listen', RELAY]);
    device = await startDevice(['--product-id', PRODUCT, '--device-id', 'cli-relay-d', '--key', keyFile,
      '--no-mdns', '--listen', '127.0.0.68', '--relay', RELAY, '--token', TOKEN]);
    const until = Date.now() + 15000;
    while (!/relay: attached/.test(device.stderr)) {
      if (Date.now() > until) throw new Error(`device not attached: ${device.stderr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  });
  after(async () => {
    if (device) await device.stop();
    if (relay) await relay.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('relay:PRODUCT/DEVICE connects through TANDEM_RELAY, credentials from options or environment', () => {
    const target = `relay:${PRODUCT}/cli-relay-d`;
    for (const [args, extraEnv] of [
      [['--server-key', SERVER_KEY, '--token', TOKEN], {}],
      [[], { TANDEM_SERVER_KEY: SERVER_KEY, TANDEM_TOKEN: TOKEN }],
    ]) {
      const r = tandem(['connect', target, '--json', ...args], { env: { ...env, TANDEM_RELAY: RELAY, ...extraEnv } });
      assert.equal(r.status, 0, r.stderr);
      const info = JSON.parse(r.stdout);
      assert.equal(info.route, 'relay connection');
      assert.equal(info.routeKind, 'relay');
      assert.equal(info.deviceFingerprint, fingerprint);
    }
  });

  test('a refused token or a missing TANDEM_RELAY exits 1 with the helpers\' message', () => {
    const target = `relay:${PRODUCT}/cli-relay-d`;
    for (const [relayEnv, status] of [
      [RELAY, 'The device rejected the server connect token'],
      ['', 'No relay is configured (set TANDEM_RELAY)'],
    ]) {
      const token = relayEnv ? 'not-the-token' : TOKEN;
      const r = tandem(['connect', target, '--server-key', SERVER_KEY, '--token', token], { env: { ...env, TANDEM_RELAY: relayEnv } });
      assert.equal(r.status, 1, r.stdout);
      assert.equal(r.stderr, `tandem: connect to ${target}: ${status}\n`);
    }
  });
});

describe('scan', { skip: !inNamespace() && 'sends multicast: run it through scripts/netns.js' }, () => {
  test('lists announcing devices as a table and as JSON', async () => {
    const devices = await Promise.all([
      startDevice(['--product-id', 'scan-p', '--device-id', 'scan-a', '--listen', '127.0.0.63', '--txt', 'device_name=Kitchen']),
      startDevice(['--product-id', 'scan-p', '--device-id', 'scan-b', '--listen', '127.0.0.64']),
    ]);
    try {
      const j = tandem(['scan', '--json', '--time', '4']);
      assert.equal(j.status, 0, j.stderr);
      const list = JSON.parse(j.stdout);
      assert.deepEqual(list.filter((e) => e.ProductId === 'scan-p'), [
        { DeviceId: 'scan-a', ProductId: 'scan-p', DeviceName: 'Kitchen' },
        { DeviceId: 'scan-b', ProductId: 'scan-p', DeviceName: 'default device name' },
      ]);
      const table = tandem(['scan', '--time', '4']);
      assert.equal(table.status, 0, table.stderr);
      assert.match(table.stdout, /^PRODUCT ID +DEVICE ID +NAME$/m);
      assert.match(table.stdout, /^scan-p +scan-a +Kitchen$/m);
      assert.match(table.stdout, /^scan-p +scan-b +default device name$/m);
    } finally {
      await Promise.all(devices.map((d) => d.stop()));
    }
  });

  test('--watch reports a device arriving and leaving, until Ctrl-C', async () => {
    const proc = spawn(process.execPath, [cli, 'scan', '--watch', '--json', '--time', '20'], { stdio: ['ignore', 'pipe', 'pipe'], env });
    const events = [];
    let onEvent = () => {};
    readline.createInterface({ input: proc.stdout }).on('line', (line) => { events.push(JSON.parse(line)); onEvent(); });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
    // Each wait ends with the process at the latest (--time bounds it).
    const waitFor = (pred) => new Promise((resolve, reject) => {
      onEvent = () => { if (events.some(pred)) resolve(); };
      onEvent();
      exited.then((code) => reject(new Error(`scan ended (${code}) first: ${JSON.stringify(events)} ${stderr}`)));
    });
    let device;
    try {
      device = await startDevice(['--product-id', 'watch-p', '--device-id', 'watch-d', '--listen', '127.0.0.65']);
      await waitFor((e) => e.event === 'add' && e.DeviceId === 'watch-d');
      await device.stop();
      await waitFor((e) => e.event === 'remove' && e.DeviceId === 'watch-d');
      proc.kill('SIGINT');
      assert.equal(await exited, 0);
      const mine = events.filter((e) => e.DeviceId === 'watch-d').map((e) => e.event);
      assert.deepEqual(mine, ['add', 'remove']);
    } finally {
      proc.kill('SIGKILL');
      if (device) await device.stop();
    }
  });

  test('connect PRODUCT/DEVICE finds the device on the local network', async () => {
    const device = await startDevice(['--product-id', 'local-p', '--device-id', 'local-d', '--listen', '127.0.0.66']);
    try {
      const r = tandem(['connect', 'local-p/local-d', '--json', '--timeout', '20000']);
      assert.equal(r.status, 0, r.stderr);
      const info = JSON.parse(r.stdout);
      assert.equal(info.route, DIRECT);
      assert.equal(info.deviceFingerprint, device.info.fingerprint);
    } finally {
      await device.stop();
    }
  });

  test('no devices: says so', () => {
    const r = tandem(['scan', '--time', '1']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'no devices found\n');
  });
});
