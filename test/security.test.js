'use strict';
// Security properties as tests: tunnels listen on loopback only, a device
// connects only to its configured services, key files are private, and no
// secret reaches a log line or an error text.
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { describe, test, before, after } = require('node:test');
const { inNamespace } = require('../scripts/netns');
const { startDevice, startRelay } = require('./helpers/processes');
const { credentials, frame, FrameReader, T, u32, str } = require('./helpers/fake-device');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

// An address that is not loopback, added to this private namespace only.
const OUTSIDE = '192.0.2.10';

function tmpDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-security-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function tryConnect(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve('connected'); });
    s.once('error', (e) => resolve(e.code));
  });
}

// A TCP listener that counts the connections it accepts.
async function countingListener() {
  let accepted = 0;
  const server = net.createServer((s) => { accepted++; s.on('error', () => {}); s.destroy(); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, get accepted() { return accepted; }, close: () => server.close() };
}

// The local addresses of listening TCP sockets on `port`, from /proc/net/tcp{,6}.
function listenersOn(port) {
  const found = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!fs.existsSync(file)) continue;
    for (const line of fs.readFileSync(file, 'utf8').trim().split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      const [addr, p] = local.split(':');
      if (state === '0A' && parseInt(p, 16) === port) found.push(`${file.endsWith('6') ? 'tcp6' : 'tcp'} ${addr}`);
    }
  }
  return found;
}

describe('tunnels listen on loopback only', () => {
  const DEVICE = '127.0.0.164';
  let device;
  let service;
  let added = null;
  before(async () => {
    service = net.createServer((s) => { s.on('error', () => {}); s.end('ok'); });
    await new Promise((r) => service.listen(0, '127.0.0.1', r));
    device = await startDevice(['--product-id', 'sec', '--device-id', 'tunnel', '--listen', DEVICE, '--no-mdns',
      '--service', `web=127.0.0.1:${service.address().port}`]);
    if (inNamespace()) {
      for (const cmd of [['ip', 'link', 'add', 'tsec0', 'type', 'dummy'], ['ip', 'link', 'set', 'tsec0', 'up'],
        ['ip', 'addr', 'add', `${OUTSIDE}/32`, 'dev', 'tsec0']]) {
        try { execFileSync(cmd[0], cmd.slice(1), { stdio: 'ignore' }); } catch { break; }
      }
      try {
        if (!execFileSync('ip', ['-o', 'addr', 'show'], { encoding: 'utf8' }).includes(OUTSIDE)) {
          execFileSync('ip', ['addr', 'add', `${OUTSIDE}/32`, 'dev', 'lo'], { stdio: 'ignore' });
          added = 'lo';
        } else {
          added = 'tsec0';
        }
      } catch { added = null; }
    }
  });
  after(async () => {
    if (added === 'tsec0') try { execFileSync('ip', ['link', 'del', 'tsec0'], { stdio: 'ignore' }); } catch { /* gone */ }
    if (added === 'lo') try { execFileSync('ip', ['addr', 'del', `${OUTSIDE}/32`, 'dev', 'lo'], { stdio: 'ignore' }); } catch { /* gone */ }
    await device.stop();
    service.close();
  });

  for (const localPort of [0, 47123]) {
    test(`a tunnel on ${localPort ? `port ${localPort}` : 'a free port'} is bound to 127.0.0.1 and refuses every other address`, async (t) => {
      const c = await tandem.connectToDirectCandidate(DEVICE, 10000);
      t.after(() => c.close());
      const port = await c.openTcpTunnel('web', localPort);
      assert.deepEqual(listenersOn(port), ['tcp 0100007F'], 'one listening socket, on 127.0.0.1');
      assert.equal(await tryConnect('127.0.0.1', port), 'connected');
      const others = ['127.0.0.2', '127.1.2.3', '::1'];
      if (added) others.push(OUTSIDE);
      else t.diagnostic('no non-loopback address could be added here');
      for (const host of others) assert.equal(await tryConnect(host, port), 'ECONNREFUSED', host);
    });
  }
});

// A tandem/1 client of our own that skips the client library's own checks,
// so that the device's side is what is tested.
function rawSession(host) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host, port: 5592, ...credentials(), ALPNProtocols: ['tandem/1'], rejectUnauthorized: false, minVersion: 'TLSv1.3' });
    const reader = new FrameReader();
    const waiting = new Map();
    const session = {
      nextStream: 1,
      // Opens a stream for `service`; resolves with the device's answer frame.
      open(service) {
        const id = this.nextStream;
        this.nextStream += 2;
        const name = Buffer.from(service);
        s.write(frame(T.Open, id, Buffer.concat([u32(65536), Buffer.from([name.length]), name])));
        return new Promise((res) => waiting.set(id, res));
      },
      close: () => s.destroy(),
    };
    s.on('error', reject);
    s.on('secureConnect', () => {
      s.write(frame(T.Hello, 0, Buffer.concat([Buffer.from([1]), str(''), str(''), str('')])));
    });
    s.on('data', (d) => {
      for (const f of reader.push(d)) {
        if (f.type === T.HelloReply) resolve(session);
        else if (waiting.has(f.stream)) {
          waiting.get(f.stream)(f);
          waiting.delete(f.stream);
        }
      }
    });
  });
}

describe('a device reaches only its configured services', () => {
  const DEVICE = '127.0.0.163';
  let device;
  let configured;
  let bait;
  before(async () => {
    configured = await countingListener();
    bait = await countingListener();
    device = await startDevice(['--product-id', 'sec', '--device-id', 'services', '--listen', DEVICE, '--no-mdns',
      '--service', `web=127.0.0.1:${configured.port}`]);
  });
  after(async () => {
    await device.stop();
    configured.close();
    bait.close();
  });

  const names = (port) => ['ssh', 'WEB', 'web ', `127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`,
    `web=127.0.0.1:${port}`, `tcp://127.0.0.1:${port}`, `${port}`, '127.0.0.1', `web\u0000127.0.0.1:${port}`];

  test('the client library: unknown names and HOST:PORT texts are refused, and nothing dials out', async (t) => {
    const c = await tandem.connectToDirectCandidate(DEVICE, 10000);
    t.after(() => c.close());
    for (const name of names(bait.port)) {
      if (name.includes('\u0000')) continue; // the C interface would see "web"
      await assert.rejects(c.openTcpTunnel(name), /does not offer the service/, JSON.stringify(name));
    }
    assert.equal(bait.accepted, 0, 'the device connected to a port it was not given');
  });

  test('a raw stream open for any other name is refused by the device without a connection', async (t) => {
    const session = await rawSession(DEVICE);
    t.after(() => session.close());
    for (const name of names(bait.port)) {
      const answer = await session.open(name);
      assert.equal(answer.type, T.Refuse, `${JSON.stringify(name)}: frame type ${answer.type}`);
    }
    const before = configured.accepted;
    const ok = await session.open('web');
    assert.equal(ok.type, T.Accept, 'the configured service is accepted');
    // The one connection the device makes is to the configured service.
    for (let i = 0; i < 100 && configured.accepted === before; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(configured.accepted, before + 1);
    assert.equal(bait.accepted, 0, 'the device connected to a port it was not given');
  });
});

describe('key files are private', () => {
  for (const umask of [0o000, 0o022]) {
    test(`tandem-device --key and tandem-relay --key create their files with mode 0600 (umask ${umask.toString(8).padStart(3, '0')})`, async (t) => {
      const dir = tmpDir(t);
      const config = path.join(dir, 'relay.json');
      fs.writeFileSync(config, JSON.stringify({ products: [{ productId: 'p', serverKeys: ['k'.repeat(16)] }], devices: [] }), { mode: 0o600 });
      const old = process.umask(umask);
      let device;
      let relay;
      try {
        device = await startDevice(['--product-id', 'sec', '--device-id', 'keys', '--listen', '127.0.0.165', '--no-mdns',
          '--key', path.join(dir, 'nested-device.key')]);
        relay = await startRelay(['--config', config, '--listen', '127.0.0.165:0', '--key', path.join(dir, 'relay.key')]);
      } finally {
        process.umask(old);
        if (device) await device.stop();
        if (relay) await relay.stop();
      }
      for (const f of ['nested-device.key', 'relay.key']) {
        const st = fs.statSync(path.join(dir, f));
        assert.equal((st.mode & 0o777).toString(8), '600', f);
        assert.match(fs.readFileSync(path.join(dir, f), 'utf8'), /-----BEGIN [A-Z ]*PRIVATE KEY-----/, f);
      }
    });
  }
});

describe('no secret in any log or error text', () => {
  const RELAY = '127.0.0.161';
  const DEVICE = '127.0.0.162';

  test('tokens, server keys and private keys appear nowhere, not even 8 characters of them', { timeout: 90000 }, async (t) => {
    const dir = tmpDir(t);
    const secret = (n) => crypto.randomBytes(n).toString('base64url');
    const token = secret(24);
    const wrongToken = secret(24);
    const serverKey = secret(32);
    const wrongKey = secret(32);
    const deviceKey = path.join(dir, 'device.key');
    const relayKey = path.join(dir, 'relay.key');
    const tokenFile = path.join(dir, 'tokens');
    fs.writeFileSync(tokenFile, `# tokens\n${token}\n`, { mode: 0o600 });

    const probe = await startDevice(['--product-id', 'sec', '--device-id', 'logs', '--key', deviceKey, '--listen', DEVICE, '--no-mdns']);
    await probe.stop();
    const config = path.join(dir, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: 'sec', serverKeys: [serverKey] }],
      devices: [{ productId: 'sec', deviceId: 'logs', fingerprint: probe.info.fingerprint }],
    }), { mode: 0o600 });
    const relay = await startRelay(['--config', config, '--listen', `${RELAY}:5593`, '--key', relayKey]);
    t.after(() => relay.stop());
    const service = net.createServer((s) => { s.on('error', () => {}); s.end('x'); });
    await new Promise((r) => service.listen(0, '127.0.0.1', r));
    t.after(() => service.close());
    const device = await startDevice(['--product-id', 'sec', '--device-id', 'logs', '--key', deviceKey, '--listen', DEVICE,
      '--no-mdns', '--relay', `${RELAY}:5593`, '--token-file', tokenFile, '--token', token,
      '--service', `web=127.0.0.1:${service.address().port}`]);
    t.after(() => device.stop());
    for (let i = 0; i < 300 && !/attached to/.test(device.stderr); i++) await new Promise((r) => setTimeout(r, 50));
    assert.match(device.stderr, /attached to/);

    // The client in a process of its own, so that all it prints is collected.
    const client = await new Promise((resolve) => {
      const p = spawn(process.execPath, ['-e', `
        const tandem = require(${JSON.stringify(root)});
        const [token, wrongToken, key, wrongKey] = JSON.parse(process.argv[1]);
        (async () => {
          const out = [];
          for (const [t, k] of [[token, key], [wrongToken, key], [token, wrongKey], [wrongToken, wrongKey]]) {
            try {
              const c = await tandem.connectToRemote('sec', 'logs', t, k, 15000);
              out.push('connected ' + c.route);
              const port = await c.openTcpTunnel('web');
              await c.close();
              out.push('port ' + port);
            } catch (e) { out.push(e.message); }
            try { await tandem.connectAutoroute('sec', 'logs', t, k, true, 3000).then((c) => c.close()); } catch (e) { out.push(e.message); }
            try { await tandem.connectToRemote('sec', 'nope', t, k, 5000); } catch (e) { out.push(e.message); }
          }
          console.log(JSON.stringify(out));
        })();
      `, JSON.stringify([token, wrongToken, serverKey, wrongKey])], {
        env: { ...process.env, TANDEM_RELAY: `${RELAY}:5593` },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let out = '';
      let err = '';
      p.stdout.on('data', (d) => { out += d; });
      p.stderr.on('data', (d) => { err += d; });
      p.on('exit', (code) => resolve({ code, out, err }));
    });
    assert.equal(client.code, 0, client.err);
    const messages = JSON.parse(client.out.trim().split('\n').pop());
    assert.ok(messages.includes('connected relay connection'), messages.join('\n'));
    assert.ok(messages.some((m) => /rejected the server connect token/.test(m)), messages.join('\n'));
    assert.ok(messages.some((m) => /rejected the server key/.test(m)), messages.join('\n'));

    await device.stop();
    await relay.stop();
    const pemBody = (file) => fs.readFileSync(file, 'utf8').split('\n').filter((l) => l && !l.startsWith('-----')).join('');
    const secrets = { token, wrongToken, serverKey, wrongKey, deviceKey: pemBody(deviceKey), relayKey: pemBody(relayKey) };
    const texts = {
      'device stderr': device.stderr,
      'device stdout': device.lines.join('\n'),
      'relay stderr': relay.stderr,
      'relay stdout': relay.lines.join('\n'),
      'client stdout': client.out.replace(JSON.stringify([token, wrongToken, serverKey, wrongKey]), ''),
      'client stderr': client.err,
    };
    for (const [where, text] of Object.entries(texts)) {
      for (const [name, value] of Object.entries(secrets)) {
        for (let i = 0; i + 8 <= value.length; i++) {
          const piece = value.slice(i, i + 8);
          assert.ok(!text.includes(piece), `${where} shows 8 characters of the ${name} ("${piece}")`);
        }
      }
    }
  });
});
