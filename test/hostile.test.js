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
const { cpuSeconds, spliceFlood, floodingRelay, relayImpostor, silentSockets, relayConnect, relayedHello, rawSession, opens, rssMiB, timed, sleep } = require('./helpers/attacks');
const relayKit = require('./helpers/relay-kit');

const deviceKey = (name) => relayKit.deviceKey(tmp, name);
const waitFor = (pred, what, ms = 15000) => relayKit.waitFor(pred, what, ms);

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
  let stalled;
  const held = [];
  let floodKey;  // a listed device's, for the attacker
  before(async () => {
    service = net.createServer((s) => { s.on('error', () => {}); s.end('ok'); });
    await new Promise((r) => service.listen(0, '127.0.0.1', r));
    // Accepts and never reads.
    stalled = net.createServer((s) => { s.on('error', () => {}); s.pause(); held.push(s); });
    await new Promise((r) => stalled.listen(0, '127.0.0.1', r));
    const key = deviceKey('dev');
    floodKey = deviceKey('flood-dev');
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'dev', fingerprint: key.fingerprint },
        { productId: PRODUCT, deviceId: 'flood-dev', fingerprint: floodKey.fingerprint }],
    }), { mode: 0o600 });
    relay = await startRelay(['--config', config, '--listen', RELAY]);
    device = await startDevice(['--product-id', PRODUCT, '--device-id', 'dev', '--key', key.file, '--listen', DEVICE,
      '--no-mdns', '--service', `web=127.0.0.1:${service.address().port}`,
      '--service', `stall=127.0.0.1:${stalled.address().port}`, '--relay', RELAY, '--token', TOKEN]);
    await waitFor(() => relay.stderr.includes(`device ${PRODUCT}/dev attached`), 'the device to attach');
  });
  after(async () => {
    await device?.stop();
    await relay?.stop();
    service?.close();
    held.forEach((s) => s.destroy());
    stalled?.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  // A TLS client of our own; resolves with 'connected' or the error's code.
  // In TLS 1.3 the client is done before the device has checked its
  // certificate: a refusal arrives as an alert just after.
  const handshake = (opts) => new Promise((resolve) => {
    const s = require('node:tls').connect({ host: DEVICE, port: 5592, rejectUnauthorized: false, ...opts });
    let timer;
    const done = (r) => { clearTimeout(timer); s.destroy(); resolve(r); };
    s.once('secureConnect', () => { timer = setTimeout(() => done('connected'), 500); });
    s.once('error', (e) => done(e.code || e.message));
    s.once('close', () => done('closed'));
  });
  const certificate = (type, options) => {
    const dir = fs.mkdtempSync(path.join(tmp, 'cert-'));
    const keyFile = path.join(dir, 'key.pem');
    fs.writeFileSync(keyFile, crypto.generateKeyPairSync(type, options).privateKey.export({ type: 'pkcs8', format: 'pem' }));
    require('node:child_process').execFileSync('openssl', ['req', '-x509', '-key', keyFile, '-out', path.join(dir, 'cert.pem'),
      '-days', '1', '-subj', '/CN=x'], { stdio: 'ignore' });
    return { key: fs.readFileSync(keyFile), cert: fs.readFileSync(path.join(dir, 'cert.pem')) };
  };
  const { credentials } = require('./helpers/fake-device');
  // Refused by an alert in the handshake itself, not dropped after it.
  const refusedInTheHandshake = (opts, alert) => async () => {
    const r = await handshake(opts);
    assert.match(r, alert);
    return { close() {}, report: () => `the attacker's handshake failed: ${r}` };
  };

  const deviceAttacks = [
    {
      name: 'a TLS client that offers no ALPN',
      attack: refusedInTheHandshake({ ...credentials() }, /ALERT_NO_APPLICATION_PROTOCOL/),
      client: direct,
    },
    {
      name: 'a client with an RSA-2048 certificate',
      attack: refusedInTheHandshake({ ...certificate('rsa', { modulusLength: 2048 }), ALPNProtocols: ['tandem/1'] }, /ALERT/),
      client: direct,
    },
    {
      name: 'a client with a P-384 certificate',
      attack: refusedInTheHandshake({ ...certificate('ec', { namedCurve: 'secp384r1' }), ALPNProtocols: ['tandem/1'] }, /ALERT/),
      client: direct,
    },
    {
      name: '300 silent sockets from 30 sources',
      attack: () => silentSockets({ host: DEVICE, port: 5592, count: 300, sources: 30 }),
      client: direct,
    },
    {
      name: '70 relayed splices that never start their TLS (server key only)',
      attack: async () => {
        // From sources of their own: these splices count against them.
        const held = await Promise.all(Array.from({ length: 70 }, (_, i) => relayConnect({
          host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev', serverKey: SERVER_KEY, localAddress: `127.0.213.${i + 1}`,
        })));
        assert.ok(held.filter((h) => h.answer?.type === 'ok').length > 0, 'the relay spliced none');
        return { close: () => held.forEach((h) => h.socket.destroy()) };
      },
      client: direct,
      alsoRemote: true,
    },
    {
      name: '16 sessions x 256 opens into a service that never reads',
      attack: async () => {
        const before = rssMiB(device.proc.pid);
        const sessions = await Promise.all(Array.from({ length: 16 }, () => rawSession({ host: DEVICE })));
        for (const s of sessions) s.socket.write(opens('stall', 256, 16));
        await waitFor(() => sessions.every((s) => s.frames.filter((f) => f.type === 2 || f.type === 3).length === 256),
          'every open to be answered');
        await sleep(300);
        const accepted = sessions.reduce((n, s) => n + s.frames.filter((f) => f.type === 2).length, 0);
        const after = rssMiB(device.proc.pid);
        return {
          close: () => sessions.forEach((s) => s.socket.destroy()),
          report: () => `${accepted} of 4096 streams accepted; device RSS ${before.toFixed(1)} -> ${after.toFixed(1)} MiB`,
        };
      },
      client: async () => {
        const c = await direct();
        try {
          const port = await c.openTcpTunnel('web');
          const body = await new Promise((resolve, reject) => {
            const s = net.connect({ host: '127.0.0.1', port });
            let got = '';
            s.on('data', (d) => { got += d; });
            s.on('end', () => resolve(got));
            s.on('error', reject);
          });
          assert.equal(body, 'ok');
        } finally {
          await c.close().catch(() => {});
        }
        return { close: async () => {} };
      },
    },
  ];

  describe('tandem-device', () => {
    for (const row of deviceAttacks) {
      test(row.name, async (t) => {
        const attack = await row.attack();
        try {
          if (attack.report) t.diagnostic(attack.report());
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

    // Its accept fails at once and again at once: the device must rest, not spin.
    test('at its file limit, 80 silent sockets', async (t) => {
      const at = '127.0.0.183';
      const dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'fd', '--listen', at, '--no-mdns']);
      try {
        require('node:child_process').execFileSync('prlimit', ['--pid', String(dev.proc.pid), '--nofile=64:64']);
        const cpu0 = cpuSeconds(dev.proc.pid);
        const held = await silentSockets({ host: at, port: 5592, count: 80, sources: 8 });
        await sleep(2000);
        const cores = (cpuSeconds(dev.proc.pid) - cpu0) / 2;
        held.close();
        t.diagnostic(`device CPU at its limit: ${cores.toFixed(2)} cores`);
        assert.ok(cores < 0.5, `the device spun at ${cores.toFixed(2)} cores`);
        await waitFor(() => dev.stderr.includes('cannot accept: out of file descriptors (the process\'s open-file limit)'), 'the device to say why');
        const c = await tandem.connectToDirectCandidate(at, CONNECT_MS);
        await c.close();
      } finally {
        await dev.stop();
      }
    });

    test('a relay sending "open" for a relay not on the device\'s list, as fast as it can', async (t) => {
      const fake = await floodingRelay({ host: '127.0.0.184', ms: 2000 });
      const dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'open-dev', '--listen', '127.0.0.189', '--no-mdns',
        '--relay', '127.0.0.184:5593', '--token', TOKEN]);
      try {
        await waitFor(() => fake.state.attached > 0, 'the device to attach to the flooding relay');
        await sleep(2500);
        const lines = dev.stderr.split('ignored a request').length - 1;
        t.diagnostic(`${fake.state.sent} frames sent, ${lines} lines about them, ${(Buffer.byteLength(dev.stderr) / 1024).toFixed(0)} KiB of log`);
        assert.ok(fake.state.sent > 10000, `only ${fake.state.sent} frames sent`);
        assert.ok(lines < 500, `${lines} lines logged`);
        assert.match(dev.stderr, /such lines held back before this one/);
      } finally {
        await dev.stop();
        fake.close();
      }
    });

    // The relay names each client's address to the device, so one relayed
    // source that keeps guessing is slowed while the relay's other clients
    // and the LAN's are not.
    test('one source guessing tokens through the relay', async (t) => {
      const hello = (localAddress, token) => relayedHello({ host: RELAY_HOST, port: 5593, productId: PRODUCT,
        deviceId: 'dev', serverKey: SERVER_KEY, token, localAddress, timeoutMs: CONNECT_MS });
      const guesser = '127.0.211.1';
      const seen = { 3: 0, closed: 0 };
      const start = Date.now();
      for (let i = 0; i < 25 && seen.closed < 3; i++) {
        const r = await hello(guesser);
        assert.ok(r === 3 || r === 'closed', `a guess got ${r}`);
        seen[r]++;
      }
      t.diagnostic(`guessing source: ${seen[3]} tokens rejected, ${seen.closed} connections closed before TLS, ` +
        `in ${Date.now() - start} ms`);
      assert.ok(seen.closed > 0, 'the guessing source was never shut out');
      assert.ok(seen[3] < 12, `${seen[3]} guesses were checked`);
      // Its penalty is its own: the same source is shut out even with the
      // right token, another relayed source and the LAN are not.
      assert.equal(await hello(guesser, TOKEN), 'closed');
      assert.equal(await hello('127.0.211.2'), 3);
      assert.equal(await hello('127.0.211.2', TOKEN), 0);
      for (const [route, connect] of [['relay', remote], ['LAN', direct]]) {
        const r = await legitimate(connect);
        assert.ifError(r.error);
        t.diagnostic(`a legitimate ${route} client connected in ${r.ms.toFixed(0)} ms`);
      }
      assert.match(device.stderr, /, client 127\.0\.211\.1 \(relay\): refused: token rejected/);
      // One summary line per interval: an earlier row's sources may be the last it names.
      assert.match(device.stderr, /closed \d+ relayed connection\(s\) before TLS from sources whose tokens keep failing \(the last: client 127\.0\.21[13]\.\d+ via relay /);
    });
  });

  const relayAttacks = [
    {
      name: '300 silent sockets from 30 sources',
      attack: () => silentSockets({ host: RELAY_HOST, port: 5593, count: 300, sources: 30 }),
    },
    {
      name: 'one source guessing server keys as fast as it can for 2 s',
      attack: () => guessing({ serverKey: 'not-the-server-key-0123456789' }),
    },
  ];

  // Guesses from one address of their own, as fast as the relay answers, for
  // `ms`; every refusal counts. report() gives the rate.
  function guessing({ serverKey, ms = 2000, localAddress = '127.0.210.1' }) {
    let refused = 0;
    let stop = false;
    const start = Date.now();
    const loop = (async () => {
      while (!stop && Date.now() - start < ms) {
        const r = await relayConnect({ host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev', serverKey, localAddress, timeoutMs: 1000 });
        r.socket.destroy();
        if (r.answer?.type === 'refused') refused++;
        else await sleep(5);  // shut out: the relay closed at once
      }
    })();
    return {
      async close() { stop = true; await loop; },
      async report() {
        await loop;
        return `${(refused / ((Date.now() - start) / 1000)).toFixed(1)} failed proofs/s from the guessing source`;
      },
    };
  }

  describe('tandem-relay', () => {
    test('a listed device that floods KeyUpdates and pings on its attachment', async (t) => {
      const { spawn } = require('node:child_process');
      const p = spawn(path.join(root, 'build', 'bin', 'tandem-keyupdate-flood'), ['--attach', RELAY, '--key', floodKey.file,
        '--product-id', PRODUCT, '--device-id', 'flood-dev', '--seconds', '3'], { stdio: ['ignore', 'pipe', 'inherit'] });
      let out = '';
      p.stdout.on('data', (d) => { out += d; });
      const seen = await legitimate(() => remote());
      await new Promise((resolve) => p.once('exit', resolve));
      const stats = JSON.parse(out.trim().split('\n').at(-1));
      t.diagnostic(`${stats.keyUpdates} key updates on ${stats.connections} attachments, at most ${stats.mostOnOne} on one; ` +
        `a legitimate remote client connected in ${seen.ms.toFixed(0)} ms`);
      assert.ifError(seen.error);
      assert.ok(stats.connections > 1 && stats.dropped > 0, 'the relay never dropped the flooding attachment');
      // The relay reads 17 and ends it; what was in flight by then is all.
      assert.ok(stats.mostOnOne < 20000, `${stats.mostOnOne} key updates on one attachment`);
      assert.equal(relay.proc.exitCode, null);
    });

    // Nobody pins the relay. Whatever protocol the impostor picks, the
    // client's proof must not get through him to the real relay.
    test('someone posing as the relay forwards to the real one', async (t) => {
      const notConnected = (text) => new RegExp(`remote status: ${text}\\n$`);
      const rows = [
        { name: 'picks tandem-relay/2 when offered', pick: ({ protocols }) => (protocols.includes('tandem-relay/2') ? 'tandem-relay/2' : undefined),
          status: 'The relay could not be reached', proofs: 0 },
        { name: 'picks no protocol', pick: null, status: 'The relay could not be reached', proofs: 0 },
        { name: 'picks tandem-relay/3 and forwards the proof', pick: () => 'tandem-relay/3',
          status: 'The relay rejected the server key', proofs: 1 },
      ];
      for (const row of rows) {
        const impostor = await relayImpostor({ host: '127.0.0.182', relay: { host: RELAY_HOST, port: 5593 }, pick: row.pick });
        try {
          process.env.TANDEM_RELAY = '127.0.0.182:5593';
          const r = await timed(() => tandem.connectToRemote(PRODUCT, 'dev', TOKEN, SERVER_KEY, CONNECT_MS));
          if (r.value) await r.value.close();
          assert.ok(r.error, `${row.name}: the client connected through the impostor`);
          assert.match(r.error.message, notConnected(row.status), row.name);
          assert.equal(impostor.seen.filter((m) => m.type === 'connect').length, row.proofs, row.name);
          t.diagnostic(`${row.name}: the client gave up after ${r.ms.toFixed(0)} ms: ${row.status}`);
        } finally {
          impostor.close();
        }
      }
      const seen = await legitimate(() => remote());
      assert.ifError(seen.error);
    });

    // Every splice it gets ends before the token proof: the device counts
    // them against the sources' /24 and declines it, the relay counts the
    // declines and shuts the /24 out before TLS, and a client of the same
    // device from elsewhere is served all along.
    test('a server-key holder who connects and leaves, from 200 sources at 150/s', async (t) => {
      const flood = spliceFlood({ host: RELAY_HOST, port: 5593, productId: PRODUCT, deviceId: 'dev', serverKey: SERVER_KEY,
        perSecond: 150, ms: 4000, sources: 200 });
      await sleep(1000);
      const seen = [];
      for (let i = 0; i < 5; i++) seen.push(await legitimate(() => remote()));
      const { opened, answers } = await flood;
      t.diagnostic(`${opened} connects: ${JSON.stringify(answers)}; a legitimate remote client: ` +
        seen.map((r) => (r.error ? 'failed' : `${r.ms.toFixed(0)} ms`)).join(', '));
      seen.forEach((r) => assert.ifError(r.error));
      assert.ok((answers.closed || 0) > opened / 2, 'the relay did not shut the flood out');
      assert.ok((answers.ok || 0) < 100, `${answers.ok} splices for the flood`);
      assert.match(device.stderr, /relayed connection\(s\) before TLS from sources whose tokens keep failing/);
      assert.match(relay.stderr, /the device declined it \(its tokens keep failing there\)/);
      assert.equal(relay.proc.exitCode, null);
    });

    for (const row of relayAttacks) {
      test(row.name, async (t) => {
        const attack = await row.attack();
        try {
          const seen = await legitimate(() => remote());
          assert.ifError(seen.error);
          t.diagnostic(`a legitimate remote client connected in ${seen.ms.toFixed(0)} ms during the attack`);
          if (attack.report) t.diagnostic(await attack.report());
        } finally {
          await attack.close();
        }
        assert.equal(relay.proc.exitCode, null);
      });
    }
  });
});

// What the daemons are given on disk: each row a file the daemon must refuse
// at start, with the reason, and without hanging or prompting.
describe('files the daemons refuse', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-files-'));
  const file = (name, text, mode = 0o600) => {
    const f = path.join(dir, name);
    fs.writeFileSync(f, text, { mode });
    fs.chmodSync(f, mode);
    return f;
  };
  const pem = (type, opts, encrypt) => crypto.generateKeyPairSync(type, opts).privateKey
    .export({ type: 'pkcs8', format: 'pem', ...(encrypt ? { cipher: 'aes-256-cbc', passphrase: 'secret' } : {}) });
  const p256 = () => pem('ec', { namedCurve: 'prime256v1' });
  const fifo = path.join(dir, 'fifo');
  require('node:child_process').execFileSync('mkfifo', [fifo]);
  const config = (keys, mode) => file(`relay-${Math.random()}.json`,
    JSON.stringify({ products: [{ productId: 'p', serverKeys: keys }], devices: [] }), mode);
  const device = (...args) => ['tandem-device', ['--product-id', 'p', '--device-id', 'd', '--no-mdns', '--listen', '127.0.0.182', ...args]];
  const relay = (...args) => ['tandem-relay', ['--listen', '127.0.0.182:0', ...args]];
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const rows = [
    ['a key that is a FIFO', () => device('--key', fifo), /fifo: not a regular file/],
    ['a key that is a device', () => device('--key', '/dev/zero'), /\/dev\/zero: not a regular file/],
    ['a key other users can read', () => device('--key', file('open.key', p256(), 0o640)), /mode 0640\); make it private with chmod 600/],
    ['a key protected by a passphrase', () => device('--key', file('enc.key', pem('ec', { namedCurve: 'prime256v1' }, true))), /protected by a passphrase/],
    ['an RSA key', () => device('--key', file('rsa.key', pem('rsa', { modulusLength: 2048 }))), /not an EC P-256 key/],
    ['a P-384 key', () => device('--key', file('p384.key', pem('ec', { namedCurve: 'secp384r1' }))), /not an EC P-256 key/],
    ['a --token-file that is a directory', () => device('--token-file', dir), /--token-file .*: not a regular file/],
    ['a --token-file other users can read', () => device('--token-file', file('tokens', 'a-long-enough-token-value\n', 0o644)), /make it private/],
    ['a token of 15 bytes in a file', () => device('--token-file', file('short', '# one\n0123456789abcde\n')), /short line 2: a token needs at least 16 bytes/],
    ['a --token of 15 bytes', () => device('--token', '0123456789abcde'), /--token: a token needs at least 16 bytes/],
    ['a relay configuration other users can read', () => relay('--config', config(['0123456789abcdef'], 0o644)), /mode 0644\); make it private/],
    ['a relay configuration that is a FIFO', () => relay('--config', fifo), /fifo: not a regular file/],
    ['a server key of 15 bytes', () => relay('--config', config(['0123456789abcde'])), /serverKeys\[0\]: must be a string of 16 to 1024 bytes/],
    ['a relay key other users can read', () => relay('--config', config(['0123456789abcdef']), '--key', file('relay.key', p256(), 0o604)), /make it private/],
  ];
  for (const [name, args, reason] of rows) {
    test(name, async () => {
      const [daemon, argv] = args();
      const { startDaemon } = require('./helpers/processes');
      await assert.rejects(startDaemon(daemon, argv, { timeoutMs: 5000 }), (e) => {
        assert.match(e.message, reason);
        assert.match(e.message, /exited \(1\)|exited \(2\)/);
        return true;
      });
    });
  }

  test('SIGHUP with the configuration turned into a FIFO: the relay goes on serving and still stops', async (t) => {
    const cfg = config(['0123456789abcdef']);
    const r = await startRelay(['--config', cfg, '--listen', '127.0.0.182:0']);
    t.after(() => r.stop('SIGKILL'));
    fs.rmSync(cfg);
    require('node:child_process').execFileSync('mkfifo', [cfg]);
    r.proc.kill('SIGHUP');
    await waitFor(() => r.stderr.includes('configuration not reloaded'), 'the reload to fail');
    assert.match(r.stderr, /not reloaded, the previous one stays: .*: not a regular file/);
    // Still answering: a connect gets the relay's hello.
    const answer = await relayConnect({ host: '127.0.0.182', port: r.info.port, productId: 'p', deviceId: 'd', serverKey: '0123456789abcdef' });
    answer.socket.destroy();
    assert.equal(answer.answer?.type, 'refused');
    const t0 = Date.now();
    const exit = await r.stop('SIGTERM', 5000);
    assert.equal(exit.code, 0);
    t.diagnostic(`stopped ${Date.now() - t0} ms after SIGTERM`);
  });
});

// A device that answers pings but never a tunnel's query keeps a job of the
// worker pool waiting, up to the library's 10 s bound; process.exit joins
// that pool. Each row is a child process that leaves such jobs in flight and
// then ends; it must end with its code long before the bound.
describe('the process ends while a device holds its jobs', () => {
  const { spawn } = require('node:child_process');
  const { startFakeDevice, T } = require('./helpers/fake-device');
  const SILENT_ON_QUERY = '127.0.0.183';
  const SILENT = '127.0.0.184';
  const EXIT_BOUND_MS = 5000;
  let fake;
  let silent;
  before(async () => {
    fake = await startFakeDevice({ host: SILENT_ON_QUERY, script: { onFrame: (p, f) => f.type === T.Query } });
    // Takes the TCP connection and never says a word: the connect waits for its handshake.
    silent = net.createServer((s) => s.on('error', () => {}));
    await new Promise((r) => silent.listen(5592, SILENT, r));
  });
  after(async () => {
    await fake?.close();
    silent?.close();
  });

  const connectTo = `t.connectToDirectCandidate(${JSON.stringify(SILENT_ON_QUERY)}, 5000)`;
  const rows = [
    { name: 'process.exit with a tunnel open pending', code: 3, queries: 1,
      body: `const c = await ${connectTo}; c.openTcpTunnel('web').catch(() => {}); await queried(1); exit(3);` },
    { name: 'process.exit with a close waiting behind that open', code: 3, queries: 1,
      body: `const c = await ${connectTo}; c.openTcpTunnel('web').catch(() => {}); c.close().catch(() => {});
             await queried(1); exit(3);` },
    { name: 'process.exit with a connect waiting for its handshake', code: 3, queries: 0,
      body: `t.connectToDirectCandidate(${JSON.stringify(SILENT)}, 30000).catch(() => {}); await sleep(300); exit(3);` },
    { name: 'an uncaught exception with a tunnel open pending', code: 1, queries: 1,
      body: `const c = await ${connectTo}; c.openTcpTunnel('web').catch(() => {}); await queried(1);
             console.log(Date.now()); throw new Error('uncaught');` },
    { name: 'process.exit with more opens pending than the pool has threads', code: 3, queries: 1, pool: 1,
      body: `const cs = [await ${connectTo}, await ${connectTo}, await ${connectTo}];
             cs.forEach((c) => c.openTcpTunnel('web').catch(() => {})); await queried(1); exit(3);` },
  ];
  for (const row of rows) {
    test(row.name, async (t) => {
      const before = queries();
      // queried(n): the device has seen n queries of this child. exit(code):
      // says when, then exits.
      const script = `const t = require(${JSON.stringify(root)});
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        const queried = async (n) => { process.stdout.write('queried? ' + n + '\\n');
          await new Promise((r) => process.stdin.once('data', r)); };
        const exit = (code) => { console.log(Date.now()); process.exit(code); };
        (async () => { ${row.body} })();`;
      const child = spawn(process.execPath, ['-e', script], {
        stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, UV_THREADPOOL_SIZE: String(row.pool ?? 4) } });
      let out = '';
      let err = '';
      child.stderr.on('data', (d) => { err += d; });
      child.stdout.on('data', async (d) => {
        out += d;
        const asked = /queried\? (\d+)\n$/.exec(out);
        if (!asked) return;
        await waitFor(() => queries() - before >= Number(asked[1]), 'the device to see the query');
        child.stdin.write('go\n');
      });
      const killer = setTimeout(() => child.kill('SIGKILL'), 30000);
      const [code, signal] = await new Promise((r) => child.on('exit', (...a) => r(a)));
      clearTimeout(killer);
      const ended = Date.now();
      assert.equal(signal, null, err);
      assert.equal(code, row.code, err);
      const asked = Number(/(\d+)\n$/.exec(out)?.[1]);
      assert.ok(asked > 0, `the child never got to its end: ${out} ${err}`);
      // The jobs were in flight; those still queued for a pool thread at the
      // exit ran only after it, and asked the device nothing.
      await sleep(100);
      assert.equal(queries() - before, row.queries);
      assert.ok(ended - asked < EXIT_BOUND_MS, `ended ${ended - asked} ms after its exit began`);
      t.diagnostic(`ended ${ended - asked} ms after its exit began`);
    });
  }
  const queries = () => fake.peers.reduce((n, p) => n + p.received.filter((f) => f.type === T.Query).length, 0);
});

// A fleet whose Redis turns hostile (or anyone on its unencrypted path):
// each reply it starts is a length header of gigabytes and junk after it.
// The relays must stay small, drop the link as Redis unreachable, refuse
// cross-relay clients at once, serve their own, and recover after.
describe('a fleet behind a Redis that turns hostile', { skip: !require('./helpers/redis').available() && 'redis-server is not installed' }, () => {
  const redis = require('./helpers/redis');
  const { startHostileRedis } = require('./helpers/hostile-redis');
  const { bin } = require('./helpers/processes');
  const { spawnSync } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-hostile-redis-'));
  const at = { a: '127.0.0.185:5593', b: '127.0.0.186:5593' };
  const relays = {};
  let store, hostile, dev;
  const via = (relayAt) => {
    process.env.TANDEM_RELAY = relayAt;
    return tandem.connectToRemote(PRODUCT, 'dev', TOKEN, SERVER_KEY, CONNECT_MS);
  };

  before(async () => {
    store = await redis.startRedis({ dir: path.join(dir, 'redis'), port: await redis.freePort(), relayPassword: 'hostile-REDISPASSWORD-0123' });
    const registry = (args, input) => spawnSync(bin('tandem-relay'), ['registry', '--redis', store.url, ...args], { input });
    const key = relayKit.deviceKey(dir, 'dev');
    assert.equal(registry(['add-product', PRODUCT], `${SERVER_KEY}\n`).status, 0);
    assert.equal(registry(['add-device', PRODUCT, 'dev', key.fingerprint]).status, 0);
    hostile = await startHostileRedis({ host: '127.0.0.187', upstream: { host: '127.0.0.1', port: Number(new URL(store.url).port) } });
    const limits = path.join(dir, 'limits.json');
    fs.writeFileSync(limits, JSON.stringify({ products: [], devices: [], limits: { pingIntervalMs: 500, spliceTimeoutMs: 3000 } }), { mode: 0o600 });
    for (const [name, listen] of Object.entries(at)) relays[name] = await startRelay(['--redis', hostile.url, '--config', limits, '--listen', listen]);
    dev = await startDevice(['--product-id', PRODUCT, '--device-id', 'dev', '--key', key.file, '--listen', '127.0.0.188',
      '--no-mdns', '--token', TOKEN, '--relay', at.a, '--relay', at.b]);
    await waitFor(() => relays.a.stderr.includes(`device ${PRODUCT}/dev attached`), 'the device to attach to relay A');
    const c = await via(at.b);
    await c.close();
  });
  after(async () => {
    delete process.env.TANDEM_RELAY;
    await dev?.stop();
    for (const r of Object.values(relays)) await r.stop();
    hostile?.close();
    await store?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const kind of ['bulk', 'array']) {
    test(`every reply a ${kind === 'bulk' ? 'bulk string of 2 GB' : 'array of 2^31 elements'}, then junk`, async (t) => {
      const said = (r) => r.stderr.split('unreachable').length;
      const before = { a: said(relays.a), b: said(relays.b) };
      hostile.poison(kind);
      try {
        await waitFor(() => said(relays.a) > before.a && said(relays.b) > before.b, 'both relays to find Redis unreachable');
        // B cannot look up where the device is: it refuses, it does not hang.
        const cross = await timed(() => via(at.b));
        if (cross.value) await cross.value.close();
        assert.match(cross.error?.message ?? 'connected', /remote status: The device is not attached to the relay\n$/);
        const local = await timed(() => via(at.a));
        assert.ifError(local.error);
        await local.value.close();
        const rss = Object.fromEntries(Object.entries(relays).map(([n, r]) => [n, rssMiB(r.proc.pid)]));
        t.diagnostic(`${(hostile.junkBytes / 1048576).toFixed(0)} MiB of junk sent; cross-relay client refused in ` +
          `${cross.ms.toFixed(0)} ms, local one served in ${local.ms.toFixed(0)} ms; relay RSS A ${rss.a.toFixed(1)} MiB, B ${rss.b.toFixed(1)} MiB`);
        for (const [n, mib] of Object.entries(rss)) assert.ok(mib < 256, `relay ${n} holds ${mib.toFixed(0)} MiB`);
        assert.match(relays.b.stderr, /unreachable \(a reply from Redis past its bound of \d+ bytes \(link closed\)\): degraded/);
      } finally {
        hostile.poison(null);
      }
      // Both, not only B: the next case counts each relay's new "unreachable".
      for (const [n, r] of Object.entries(relays))
        await waitFor(() => r.stderr.split('unreachable').at(-1).includes('reachable again'), `relay ${n.toUpperCase()} to reach Redis again`);
      await waitFor(async () => { try { await (await via(at.b)).close(); return true; } catch { return false; } },
        'a cross-relay client to be served again');
      for (const r of Object.values(relays)) assert.equal(r.proc.exitCode, null);
    });
  }
});
