'use strict';
// tandem-device and tandem-relay as a supervisor runs them: the signals
// (SIGHUP never kills, SIGTERM and SIGINT drain, a second one stops at
// once), the bin launchers passing signals on, --version and --check,
// systemd's notifications, and log lines with time and level.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { bin, startDevice, startRelay, runToEnd } = require('./helpers/processes');
const { deviceKey, listen, waitFor, rejection } = require('./helpers/relay-kit');
const { sleep } = require('./helpers/wait');
const notify = require('./helpers/notify-socket');

const root = path.resolve(__dirname, '..');
const tandem = require(root);
const { version } = require('../package.json');

const PRODUCT = 'ops-p';
const SERVER_KEY = 'ops-test-SERVERKEY-0123456789abcdef';
const OLD_TOKEN = 'ops-test-OLDTOKEN-0123456789abcdef';
const NEW_TOKEN = 'ops-test-NEWTOKEN-0123456789abcdef';
const RELAY = '127.0.0.200:5593';
const DRAIN_S = 2;
const TOKEN_REJECTED = 'The device rejected the server connect token';
const LINE = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (debug|info|warning|error) (tandem-device|tandem-relay): \S/;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-ops-test-'));
const started = [];
let echo;
let echoPort;

function secretFile(name, text) {
  const file = path.join(tmp, name);
  fs.writeFileSync(file, text, { mode: 0o600 });
  return file;
}

async function device(address, extra = [], opts = {}) {
  const d = await startDevice(['--product-id', PRODUCT, '--device-id', `dev-${address.split('.').pop()}`,
    '--listen', `${address}:5592`, '--no-mdns', '--service', `echo=127.0.0.1:${echoPort}`,
    '--drain-timeout', String(DRAIN_S), ...extra], opts);
  started.push(d);
  return d;
}

// A TCP connection through a tunnel to the echo service, which answers each write.
async function liveTunnel(connection) {
  const port = await connection.openTcpTunnel('echo', 0);
  const socket = net.connect({ host: '127.0.0.1', port });
  socket.on('error', () => {});
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let seen = '';
  socket.on('data', (d) => { seen += d; });
  const ended = new Promise((resolve) => socket.once('close', resolve));
  return {
    socket,
    ended,
    // Resolves when `text` came back through the tunnel (false after `ms`).
    async echoes(text, ms = 3000) {
      const from = seen.length;
      socket.write(text);
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        if (seen.indexOf(text, from) >= 0) return true;
        await sleep(10);
      }
      return false;
    },
  };
}

const exitedWithin = (daemon, ms) => Promise.race([daemon.exited, sleep(ms).then(() => null)]);

before(async () => {
  echo = net.createServer((s) => s.pipe(s).on('error', () => {}));
  echoPort = await listen(echo);
});

after(async () => {
  delete process.env.TANDEM_RELAY;
  await Promise.all(started.map((p) => p.stop('SIGKILL')));
  echo.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('--version and --check', () => {
  test('each command prints the package version and exits 0', async () => {
    for (const [cmd, args] of [[bin('tandem-device'), ['--version']], [bin('tandem-relay'), ['--version']],
      [process.execPath, [path.join(root, 'bin', 'tandem.js'), '--version']]]) {
      const r = await runToEnd(cmd, args);
      assert.equal(r.status, 0, r.stderr);
      // The daemons name themselves; the tandem command prints the version alone.
      assert.equal(r.stdout, args[0] === '--version' ? `${path.basename(cmd)} ${version}\n` : `${version}\n`);
    }
  });

  test('--check reads the configuration, says what it holds, exits 0 or 1 with the reason, and starts nothing', async () => {
    const key = deviceKey(tmp, 'check');
    const good = secretFile('good.json', JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'd1', fingerprint: key.fingerprint }],
    }));
    const badFingerprint = secretFile('bad.json', JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'd1', fingerprint: 'abc' }],
    }));
    const open = path.join(tmp, 'open.json');
    fs.writeFileSync(open, fs.readFileSync(good), { mode: 0o644 });
    fs.chmodSync(open, 0o644);
    const tokens = secretFile('check-tokens', `${OLD_TOKEN}\n`);
    const cases = [
      ['relay, a good file', 'tandem-relay', ['--config', good, '--key', key.file, '--listen', '127.0.0.201:5593'], 0,
        new RegExp(`key ${key.file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}, fingerprint ${key.fingerprint}\\n[^]*registry: 1 products and 1 devices\\n[^]*configuration OK\\n$`)],
      ['relay, a bad fingerprint', 'tandem-relay', ['--config', badFingerprint], 1, /devices\[0\]\.fingerprint: must be the device's fingerprint/],
      ['relay, a file others may read', 'tandem-relay', ['--config', open], 1, /holds secrets but other users may read/],
      ['relay, no such file', 'tandem-relay', ['--config', path.join(tmp, 'none.json')], 1, /none\.json: no such file/],
      ['device, good options', 'tandem-device', ['--product-id', PRODUCT, '--device-id', 'd1', '--key', key.file,
        '--token-file', tokens, '--service', 'echo=127.0.0.1:7', '--relay', RELAY], 0,
        new RegExp(`fingerprint ${key.fingerprint}\\n[^]*1 services: echo=127\\.0\\.0\\.1:7\\n1 relays ${RELAY}; 1 tokens \\(1 token files\\)\\nconfiguration OK\\n$`)],
      ['device, a key file that is not a key', 'tandem-device', ['--product-id', PRODUCT, '--device-id', 'd1', '--key', tokens], 1, /check-tokens: /],
    ];
    for (const [name, daemon, args, status, said] of cases) {
      const r = await runToEnd(bin(daemon), [...args, '--check']);
      assert.equal(r.status, status, `${name}: ${r.stderr}`);
      assert.match(status === 0 ? r.stdout : r.stderr, said, name);
      assert.equal(`${r.stdout}${r.stderr}`.includes(SERVER_KEY) || `${r.stdout}${r.stderr}`.includes(OLD_TOKEN), false, name);
    }
    // Nothing was bound: the relay's --listen address is free.
    const free = net.createServer();
    await new Promise((resolve, reject) => { free.once('error', reject); free.listen(5593, '127.0.0.201', resolve); });
    free.close();
  });
});

describe('tandem-device and its signals', () => {
  let relay;
  let tokens;
  let devKey;

  before(async () => {
    devKey = deviceKey(tmp, 'hup');
    const config = secretFile('relay.json', JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'dev-202', fingerprint: devKey.fingerprint }],
      limits: { spliceTimeoutMs: 3000 },
    }));
    relay = await startRelay(['--config', config, '--listen', RELAY]);
    started.push(relay);
    tokens = secretFile('tokens', `${OLD_TOKEN}\n`);
  });

  test('SIGHUP reloads the token files: a token added is taken, one removed refused, a broken file changes nothing', async () => {
    const d = await device('127.0.0.202', ['--key', devKey.file, '--token-file', tokens, '--relay', RELAY,
      '--relay-retry-max', '500']);
    await waitFor(() => relay.stderr.includes(`device ${PRODUCT}/dev-202 attached`), 'the device to attach');
    process.env.TANDEM_RELAY = RELAY;
    const remote = (token) => tandem.connectToRemote(PRODUCT, 'dev-202', token, SERVER_KEY, 15000);
    assert.match(await rejection(remote(NEW_TOKEN)), new RegExp(TOKEN_REJECTED));

    const steps = [
      [`${NEW_TOKEN}\n`, /SIGHUP: tokens reloaded: 1 tokens now \(1 added, 1 removed\)/, NEW_TOKEN, OLD_TOKEN],
      [null, /SIGHUP: tokens not reloaded, the previous ones stay: .*holds secrets but other users may read/, NEW_TOKEN, OLD_TOKEN],
      [`${NEW_TOKEN}\n${OLD_TOKEN}\n`, /SIGHUP: tokens reloaded: 2 tokens now \(1 added, 0 removed\)/, OLD_TOKEN, null],
    ];
    for (const [text, said, takes, refuses] of steps) {
      if (text) { fs.writeFileSync(tokens, text); fs.chmodSync(tokens, 0o600); } else fs.chmodSync(tokens, 0o644);
      const before = d.stderr.length;
      d.proc.kill('SIGHUP');
      await waitFor(() => said.test(d.stderr.slice(before)), `the reload to say ${said}`);
      const c = await remote(takes);
      await c.close();
      if (refuses) assert.match(await rejection(remote(refuses)), new RegExp(TOKEN_REJECTED));
    }
    assert.equal(d.proc.exitCode, null, 'still running');
    assert.equal(d.stderr.includes(NEW_TOKEN) || d.stderr.includes(OLD_TOKEN), false, 'no token in the log');
    await d.stop();
  });

  // What the process and a client with a tunnel open see for each signal.
  const cases = [
    { name: 'SIGHUP with nothing to reload', signals: ['SIGHUP'], lives: true, said: /SIGHUP: nothing to reload \(no --token-file\)/ },
    { name: 'SIGTERM with a live tunnel: it goes on until the client closes it', signals: ['SIGTERM'], closeAfterMs: 600, said: /SIGTERM: draining 1 connections with 1 streams for up to 2 s/ },
    { name: 'SIGTERM with a tunnel that stays open: cut at the drain timeout', signals: ['SIGTERM'], said: /SIGTERM: draining/ },
    { name: 'SIGTERM twice: it stops at once', signals: ['SIGTERM', 'SIGTERM'], said: /SIGTERM again: stopping at once, 1 streams cut/ },
    { name: 'SIGINT: it drains as SIGTERM does', signals: ['SIGINT'], closeAfterMs: 200, said: /SIGINT: draining/ },
  ];
  for (const [i, c] of cases.entries()) {
    test(c.name, async () => {
      const address = `127.0.0.${210 + i}`;
      const d = await device(address);
      const connection = await tandem.connectToDirectCandidate(address, 10000);
      const tunnel = await liveTunnel(connection);
      assert.ok(await tunnel.echoes('before'), 'bytes flow before the signal');
      const signalled = Date.now();
      for (const s of c.signals) { d.proc.kill(s); await sleep(50); }
      await waitFor(() => c.said.test(d.stderr), `the daemon to say ${c.said}`);
      if (c.lives) {
        assert.ok(await tunnel.echoes('after'), 'bytes still flow');
        const again = await tandem.connectToDirectCandidate(address, 10000);
        await again.close();
        assert.equal(d.proc.exitCode, null);
      } else if (c.signals.length === 2) {
        const r = await exitedWithin(d, 1000);
        assert.ok(r, 'it stopped within a second');
        assert.equal(r.code, 0);
        await tunnel.ended;
      } else {
        // Draining: the live stream goes on, a new connection is refused.
        assert.ok(await tunnel.echoes('during the drain'), 'bytes still flow while it drains');
        assert.equal(await new Promise((resolve) => {
          const s = net.connect({ host: address, port: 5592 });
          s.once('connect', () => { s.destroy(); resolve('connected'); });
          s.once('error', (e) => resolve(e.code));
        }), 'ECONNREFUSED');
        if (c.closeAfterMs) {
          await sleep(c.closeAfterMs);
          const closed = Date.now();
          tunnel.socket.end();
          const r = await exitedWithin(d, 3000);
          assert.ok(r, 'it stopped once the tunnel closed');
          assert.equal(r.code, 0);
          const ms = Date.now() - closed;
          assert.ok(Date.now() - signalled < DRAIN_S * 1000, `it stopped before the drain timeout (${ms} ms after the close)`);
          console.log(`# ${c.name}: stopped ${ms} ms after the last stream ended`);
        } else {
          const r = await exitedWithin(d, DRAIN_S * 1000 + 4000);
          assert.ok(r, 'it stopped after the drain timeout');
          assert.equal(r.code, 0);
          const ms = Date.now() - signalled;
          assert.ok(ms >= DRAIN_S * 1000 - 100, `not before the drain timeout (${ms} ms)`);
          await tunnel.ended;
          console.log(`# ${c.name}: stopped ${ms} ms after the signal (drain timeout ${DRAIN_S} s)`);
        }
      }
      await connection.close().catch(() => {});
      await d.stop();
    });
  }
});

describe('tandem-relay and its signals', () => {
  const devKey = deviceKey(tmp, 'relayed');
  let config;

  before(() => {
    config = secretFile('relay-signals.json', JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'dev-220', fingerprint: devKey.fingerprint }],
      limits: { spliceTimeoutMs: 3000 },
    }));
  });

  const cases = [
    { name: 'SIGHUP reloads its file and goes on', signals: ['SIGHUP'], lives: true, said: /configuration reloaded: 1 products and 1 devices/ },
    { name: 'SIGTERM with a live splice: it goes on until the client closes it, the device is told to go', signals: ['SIGTERM'], said: /SIGTERM: draining 1 clients for up to 2 s/ },
    { name: 'SIGTERM twice: it stops at once', signals: ['SIGTERM', 'SIGTERM'], said: /SIGTERM again: stopping at once, 1 clients cut/ },
    { name: 'SIGINT: it drains as SIGTERM does', signals: ['SIGINT'], said: /SIGINT: draining/ },
  ];
  for (const [i, c] of cases.entries()) {
    test(c.name, async () => {
      const at = `127.0.0.${221 + i}:5593`;
      const relay = await startRelay(['--config', config, '--listen', at, '--drain-timeout', String(DRAIN_S)]);
      started.push(relay);
      const d = await device('127.0.0.220', ['--key', devKey.file, '--token', OLD_TOKEN, '--relay', at,
        '--relay-retry-max', '500']);
      await waitFor(() => relay.stderr.includes(`device ${PRODUCT}/dev-220 attached`), 'the device to attach');
      process.env.TANDEM_RELAY = at;
      const connection = await tandem.connectToRemote(PRODUCT, 'dev-220', OLD_TOKEN, SERVER_KEY, 15000);
      const tunnel = await liveTunnel(connection);
      assert.ok(await tunnel.echoes('before'));
      const signalled = Date.now();
      for (const s of c.signals) { relay.proc.kill(s); await sleep(50); }
      await waitFor(() => c.said.test(relay.stderr), `the relay to say ${c.said}`);
      if (c.lives) {
        assert.ok(await tunnel.echoes('after'));
        assert.equal(relay.proc.exitCode, null);
      } else if (c.signals.length === 2) {
        const r = await exitedWithin(relay, 1000);
        assert.ok(r, 'it stopped within a second');
        assert.equal(r.code, 0);
      } else {
        assert.ok(await tunnel.echoes('during the drain'), 'the splice carries bytes while the relay drains');
        // The device was let go, so that it can attach elsewhere; a new client finds no relay.
        await waitFor(() => relay.stderr.includes(`device ${PRODUCT}/dev-220 detached: the relay is stopping`), 'the attachment to end');
        await waitFor(() => /relay \S+ closed the attachment; retrying/.test(d.stderr), 'the device to say which relay let it go');
        assert.match(await rejection(tandem.connectToRemote(PRODUCT, 'dev-220', OLD_TOKEN, SERVER_KEY, 5000)),
          /remote status: The relay could not be reached/);
        const closed = Date.now();
        tunnel.socket.end();
        await connection.close().catch(() => {});
        const r = await exitedWithin(relay, 3000);
        assert.ok(r, 'it stopped once the splice ended');
        assert.equal(r.code, 0);
        assert.ok(Date.now() - signalled < DRAIN_S * 1000 + 1000, 'before the drain timeout');
        console.log(`# relay ${c.name}: stopped ${Date.now() - closed} ms after the client closed`);
      }
      await connection.close().catch(() => {});
      await relay.stop();
      await d.stop();
    });
  }
});

describe('the bin launchers', () => {
  const launcher = path.join(root, 'bin', 'tandem-device.js');
  const daemonsListeningAt = (address) => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      const argv = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0');
      return argv[0].endsWith('/tandem-device') && argv.includes(`${address}:5592`);
    } catch { return false; }
  });

  function run(args, shell) {
    const argv = ['--product-id', PRODUCT, '--device-id', 'launched', '--no-mdns', ...args];
    // As npx runs a bin: under "sh -c", which stays its parent.
    const [cmd, list] = shell
      ? ['sh', ['-c', '"$0" "$@"; echo "sh: after $?"', process.execPath, launcher, ...argv]]
      : [process.execPath, [launcher, ...argv]];
    const p = spawn(cmd, list, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => p.on('exit', (code, signal) => resolve({ code, signal })));
    return { p, exited, get out() { return out; }, get err() { return err; } };
  }

  test('signals reach the daemon; the launcher lives while it does and exits with its status', async () => {
    const l = run(['--listen', '127.0.0.230:5592']);
    try {
      await waitFor(() => l.out.includes('"event":"ready"'), 'the daemon to be ready');
      l.p.kill('SIGHUP');
      await waitFor(() => l.err.includes('SIGHUP: nothing to reload'), 'the daemon to hear SIGHUP');
      assert.equal(l.p.exitCode, null);
      l.p.kill('SIGTERM');
      assert.deepEqual(await l.exited, { code: 0, signal: null });
      assert.match(l.err, /SIGTERM: draining/);
      assert.deepEqual(daemonsListeningAt('127.0.0.230'), []);
    } finally { l.p.kill('SIGKILL'); }
    const usage = run(['--listen', 'nowhere:x']);
    assert.deepEqual(await usage.exited, { code: 2, signal: null });
  });

  test('under "sh -c" (npx), a SIGTERM to the shell still stops the daemon', async () => {
    const l = run(['--listen', '127.0.0.231:5592'], true);
    try {
      await waitFor(() => l.out.includes('"event":"ready"'), 'the daemon to be ready');
      assert.equal(daemonsListeningAt('127.0.0.231').length, 1);
      l.p.kill('SIGTERM');
      await l.exited;
      await waitFor(() => daemonsListeningAt('127.0.0.231').length === 0, 'the daemon to stop', 5000);
    } finally {
      for (const pid of daemonsListeningAt('127.0.0.231')) process.kill(Number(pid), 'SIGKILL');
    }
  });
});

describe('systemd notifications', { skip: !notify.available() && 'python3 is not installed' }, () => {
  test('READY, WATCHDOG pings, RELOADING then READY on SIGHUP, STOPPING on SIGTERM', async () => {
    const sock = await notify.notifySocket(path.join(tmp, 'notify.sock'));
    try {
      const tokens = secretFile('notify-tokens', `${OLD_TOKEN}\n`);
      const d = await device('127.0.0.232', ['--token-file', tokens], {
        env: { NOTIFY_SOCKET: sock.path, WATCHDOG_USEC: '200000' },
      });
      await waitFor(() => sock.messages.some((m) => m.startsWith('READY=1\nSTATUS=serving')), 'READY');
      await waitFor(() => sock.messages.filter((m) => m === 'WATCHDOG=1').length >= 3, 'watchdog pings', 3000);
      d.proc.kill('SIGHUP');
      await waitFor(() => sock.messages.filter((m) => m.startsWith('READY=1')).length === 2, 'READY after the reload');
      const states = sock.messages.filter((m) => m !== 'WATCHDOG=1').map((m) => m.split('\n')[0]);
      assert.deepEqual(states, ['READY=1', 'RELOADING=1', 'READY=1']);
      assert.match(sock.messages.find((m) => m.startsWith('RELOADING=1')), /^RELOADING=1\nMONOTONIC_USEC=\d+$/);
      await d.stop();
      assert.ok(sock.messages.some((m) => m.startsWith('STOPPING=1')), 'STOPPING');
    } finally { sock.close(); }
  });

  test('the relay: READY once it listens, RELOADING then READY around a reload of its file, STOPPING', async () => {
    const sock = await notify.notifySocket(path.join(tmp, 'relay-notify.sock'));
    try {
      const config = secretFile('notify-relay.json', '{"products":[],"devices":[]}');
      const relay = await startRelay(['--config', config, '--listen', '127.0.0.247:5593'], { env: { NOTIFY_SOCKET: sock.path } });
      started.push(relay);
      await waitFor(() => sock.messages.some((m) => m === 'READY=1\nSTATUS=listening on 127.0.0.247:5593'), 'READY');
      relay.proc.kill('SIGHUP');
      await waitFor(() => sock.messages.filter((m) => m.startsWith('READY=1')).length === 2, 'READY after the reload');
      await relay.stop();
      assert.deepEqual(sock.messages.map((m) => m.split('\n')[0]), ['READY=1', 'RELOADING=1', 'READY=1', 'STOPPING=1']);
    } finally { sock.close(); }
  });
});

describe('log lines', () => {
  test('every line of every daemon here starts with an RFC 3339 UTC time with milliseconds and a level', () => {
    let lines = 0;
    for (const p of started) {
      for (const line of p.stderr.split('\n').filter(Boolean)) {
        const m = LINE.exec(line);
        assert.ok(m, `a line without time and level: ${line}`);
        assert.ok(Math.abs(Date.parse(m[1]) - Date.now()) < 10 * 60 * 1000, `a time far off: ${line}`);
        lines++;
      }
      for (const secret of [SERVER_KEY, OLD_TOKEN, NEW_TOKEN]) assert.equal(p.stderr.includes(secret), false);
    }
    assert.ok(lines > 20, `${lines} lines`);
  });

  test('--log-format json writes one object per line; --log-level debug adds the steps, warning hides the outcomes', async () => {
    const d = await device('127.0.0.233', ['--log-format', 'json', '--log-level', 'debug']);
    const c = await tandem.connectToDirectCandidate('127.0.0.233', 10000);
    await c.close();
    await d.stop();
    const objects = d.stderr.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    for (const o of objects) {
      assert.deepEqual(Object.keys(o).sort(), ['level', 'message', 'program', 'time']);
      assert.match(o.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.equal(o.program, 'tandem-device');
    }
    assert.ok(objects.some((o) => o.level === 'info' && /accepted, client [0-9a-f]{64}$/.test(o.message)), d.stderr);
    assert.ok(objects.some((o) => /SIGTERM: draining/.test(o.message)));

    const quiet = await device('127.0.0.234', ['--log-level', 'warning']);
    const q = await tandem.connectToDirectCandidate('127.0.0.234', 10000);
    await q.close();
    await quiet.stop();
    assert.equal(quiet.stderr, '');
  });

  test('under the journal (JOURNAL_STREAM names stderr) lines carry a syslog priority instead of a time', async () => {
    const file = path.join(tmp, 'journal.log');
    const fd = fs.openSync(file, 'w');
    const st = fs.fstatSync(fd, { bigint: true });
    const p = spawn(bin('tandem-relay'), ['--config', path.join(tmp, 'none.json')], {
      stdio: ['ignore', 'ignore', fd], env: { ...process.env, JOURNAL_STREAM: `${st.dev}:${st.ino}` },
    });
    const code = await new Promise((resolve) => p.on('exit', resolve));
    fs.closeSync(fd);
    assert.equal(code, 1);
    assert.match(fs.readFileSync(file, 'utf8'), /^<3>tandem-relay: .*none\.json: no such file\n$/);
    // Another stream in JOURNAL_STREAM: stderr is not the journal, and lines keep their time.
    const r = await runToEnd(bin('tandem-relay'), ['--config', path.join(tmp, 'none.json')], {
      env: { ...process.env, JOURNAL_STREAM: '1:1' },
    });
    assert.match(r.stderr, LINE);
  });
});

describe('the example systemd units', () => {
  // The unit's ExecStart= and ExecStartPre= lines as argv, with their files in `tmp`.
  function unit(name) {
    const text = fs.readFileSync(path.join(root, 'docs', `${name}.service`), 'utf8');
    const value = (key) => text.split('\n').filter((l) => l.startsWith(`${key}=`)).map((l) => l.slice(key.length + 1));
    return { text, value };
  }

  test('both are Type=notify, reload with SIGHUP, outwait the drain, and run as their own user', () => {
    for (const name of ['tandem-relay', 'tandem-device']) {
      const { value } = unit(name);
      assert.deepEqual(value('Type'), ['notify'], name);
      assert.deepEqual(value('ExecReload'), ['/bin/kill -HUP $MAINPID'], name);
      assert.ok(Number(value('TimeoutStopSec')[0]) > 10, `${name}: TimeoutStopSec longer than the 10 s drain`);
      assert.deepEqual(value('User'), [name], name);
      assert.ok(Number(value('LimitNOFILE')[0]) >= 65536, name);
      assert.deepEqual(value('NoNewPrivileges'), ['yes'], name);
    }
  });

  test("the device unit's command line checks out (--check), and so do the relay's options", async () => {
    const key = deviceKey(tmp, 'unit');
    const tokens = secretFile('unit-tokens', `${OLD_TOKEN}\n`);
    const device = unit('tandem-device').value('ExecStart')[0].split(' ');
    assert.equal(device[0], '/usr/local/bin/tandem-device');
    const args = device.slice(1).map((a) => a.replace('/var/lib/tandem-device/device.key', key.file).replace('/etc/tandem/device.tokens', tokens));
    const r = await runToEnd(bin('tandem-device'), [...args, '--check']);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /thermo\/kitchen-1: key .*, fingerprint [0-9a-f]{64}\n/);
    // The relay's Redis is not on this machine: a closed loopback port stands in, and the start
    // fails as a start with Redis unreachable does (1), not as a bad command line (2).
    const relay = unit('tandem-relay').value('ExecStart')[0].split(' ');
    const closed = await new Promise((resolve) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); }); });
    const limits = secretFile('unit-limits.json', '{"products":[],"devices":[]}');
    const relayArgs = relay.slice(1).map((a) => a.replace('redis://10.0.0.5:6379', `redis://127.0.0.1:${closed}`)
      .replace('/etc/tandem/relay.json', limits).replace('/var/lib/tandem-relay/relay.key', key.file)
      .replace('0.0.0.0:5593', '127.0.0.235:5593'));
    const rr = await runToEnd(bin('tandem-relay'), [...relayArgs, '--check', '--redis-start-timeout', '1']);
    assert.equal(rr.status, 1, rr.stderr);
    assert.match(rr.stderr, /unreachable for 1 s/);
  });
});
