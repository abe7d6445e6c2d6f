'use strict';
// The packed package as an application installs it: offline, without install
// scripts and without a compiler. Packed and installed once for every case.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { describe, test, before, after } = require('node:test');
const { runToEnd, startDevice } = require('./helpers/processes.js');

const root = path.resolve(__dirname, '..');
// Debian's arm64 node, unpacked (not installed) by scripts/cross-packages.sh.
const ARM64_NODE_ROOT = process.env.TANDEM_ARM64_NODE_ROOT || '/opt/tandem5-vorel/node-arm64';
const arm64NodeSkip = !fs.existsSync(path.join(ARM64_NODE_ROOT, 'usr', 'bin', 'node')) &&
  `no arm64 node in ${ARM64_NODE_ROOT} (bash scripts/cross-packages.sh unpacks one)`;
const NINE = ['startScan', 'stopScan', 'getScanResult', 'TandemConnection', 'connectToDirectCandidate',
  'connectToLocal', 'connectToFoundDevice', 'connectToRemote', 'connectAutoroute'];

// The ELF header's class, byte order, file type and machine.
function elfHeader(file) {
  const b = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, b, 0, b.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  assert.equal(b.toString('latin1', 0, 4), '\x7fELF', `${file} is not an ELF file`);
  return { bits: b[4] === 2 ? 64 : 32, littleEndian: b[5] === 1, type: b.readUInt16LE(16), machine: b.readUInt16LE(18) };
}

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120000, ...opts });
  if (r.error) throw r.error;
  return r;
}

describe('the packed tarball in a fresh application', () => {
  let work;
  let app;
  let pkg;

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-install-'));
    const packed = sh('npm', ['pack', '--pack-destination', work, '--silent'], { cwd: root });
    assert.equal(packed.status, 0, packed.stderr);
    assert.ok(!fs.existsSync(path.join(root, 'prebuilds')), 'npm pack leaves no prebuilds in the checkout');
    const tarball = fs.readdirSync(work).find((f) => f.endsWith('.tgz'));
    app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","private":true,"type":"module"}\n');
    const installed = sh('npm', ['install', '--offline', '--ignore-scripts', '--no-audit', '--no-fund',
      path.join(work, tarball)], { cwd: app });
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    pkg = path.join(app, 'node_modules', 'tandem5-vorel');
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('carries the linux-x64 addon and daemons, and loads them without building', () => {
    for (const f of ['tandem5_vorel.node', 'tandem-device', 'tandem-relay']) {
      assert.ok(fs.statSync(path.join(pkg, 'prebuilds', 'linux-x64', f)).isFile(), f);
    }
    fs.writeFileSync(path.join(app, 'load.mjs'), `
      import * as tandem from 'tandem5-vorel';
      import * as helpers from 'tandem5-vorel/helpers';
      import { createRequire } from 'node:module';
      const require = createRequire(import.meta.url);
      console.log(JSON.stringify({
        keys: Object.keys(require('tandem5-vorel')),
        esm: Object.keys(tandem).filter((k) => k !== 'default').length,
        helpers: Object.keys(helpers).length,
        addon: Object.keys(require.cache).filter((f) => f.endsWith('.node')),
      }));
    `);
    // TANDEM_ADDON (the sanitizer runs' build) would take the place of the prebuilt addon.
    const r = sh(process.execPath, ['load.mjs'], { cwd: app, env: { ...process.env, TANDEM_ADDON: '' } });
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.deepEqual(out.keys, NINE);
    assert.equal(out.esm, 9);
    assert.ok(out.helpers > 0);
    assert.deepEqual(out.addon, [path.join(fs.realpathSync(pkg), 'prebuilds', 'linux-x64', 'tandem5_vorel.node')]);
    assert.ok(!fs.existsSync(path.join(pkg, 'build')), 'nothing was built');
  });

  // Shared objects and position-independent executables are both ET_DYN (3).
  test('each prebuilt platform holds its own machine\'s addon and daemons', () => {
    const MACHINES = { 'linux-x64': 62, 'linux-arm64': 183 };
    assert.deepEqual(fs.readdirSync(path.join(pkg, 'prebuilds')).sort(), Object.keys(MACHINES).sort());
    for (const [platform, machine] of Object.entries(MACHINES)) {
      for (const f of ['tandem5_vorel.node', 'tandem-device', 'tandem-relay']) {
        assert.deepEqual(elfHeader(path.join(pkg, 'prebuilds', platform, f)),
          { bits: 64, littleEndian: true, type: 3, machine }, `${platform}/${f}`);
      }
    }
  });

  // Under qemu-user: the arm64 node of Debian takes the linux-arm64 addon,
  // which reaches this machine's device and moves 1 MiB through a stream.
  test('an arm64 node loads the linux-arm64 addon and moves 1 MiB through a stream', { skip: arm64NodeSkip }, async (t) => {
    const body = crypto.randomBytes(1 << 20);
    const web = http.createServer((req, res) => res.end(body));
    await new Promise((r) => web.listen(0, '127.0.0.1', r));
    t.after(() => web.close());
    const device = await startDevice(['--product-id', 'inst-p', '--device-id', 'inst-arm', '--no-mdns', '--listen', '127.0.0.91',
      '--service', `web=127.0.0.1:${web.address().port}`]);
    t.after(() => device.stop());
    fs.writeFileSync(path.join(app, 'arm64.cjs'), `
      const { createHash } = require('node:crypto');
      const { connect } = require('tandem5-vorel/helpers');
      (async () => {
        const device = await connect({ address: '127.0.0.91' }, { timeoutMs: 30000 });
        const stream = await device.openStream('web');
        stream.end('GET / HTTP/1.0\\r\\n\\r\\n');
        const chunks = [];
        for await (const chunk of stream) chunks.push(chunk);
        const fingerprint = device.deviceFingerprint;
        await device.close();
        const reply = Buffer.concat(chunks);
        const payload = reply.subarray(reply.indexOf('\\r\\n\\r\\n') + 4);
        console.log(JSON.stringify({
          arch: process.arch,
          addon: Object.keys(require.cache).filter((f) => f.endsWith('.node')),
          bytes: payload.length,
          sha256: createHash('sha256').update(payload).digest('hex'),
          fingerprint,
        }));
      })().catch((e) => { console.error(e); process.exit(1); });
    `);
    const r = await runToEnd('qemu-aarch64', ['-L', ARM64_NODE_ROOT, path.join(ARM64_NODE_ROOT, 'usr', 'bin', 'node'), 'arm64.cjs'],
      { cwd: app, env: { ...process.env, TANDEM_ADDON: '' }, timeoutMs: 90000 });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), {
      arch: 'arm64',
      addon: [path.join(fs.realpathSync(pkg), 'prebuilds', 'linux-arm64', 'tandem5_vorel.node')],
      bytes: body.length,
      sha256: crypto.createHash('sha256').update(body).digest('hex'),
      fingerprint: device.info.fingerprint,
    });
  });

  test('npx tandem-device and tandem-relay run the prebuilt daemons', () => {
    for (const [name, usage] of [['tandem-device', /^usage: tandem-device /], ['tandem-relay', /^usage: tandem-relay /]]) {
      const r = sh('npx', ['--offline', '--no-install', name, '--help'], { cwd: app });
      assert.equal(r.status, 0, `${name}: ${r.stderr}`);
      assert.match(r.stdout + r.stderr, usage, name);
    }
  });

  test('a TypeScript application reaches a device that its own tandem-device serves, through a stream', async (t) => {
    const web = http.createServer((req, res) => res.end('from the installed package'));
    await new Promise((r) => web.listen(0, '127.0.0.1', r));
    t.after(() => web.close());
    const device = spawn(path.join(app, 'node_modules', '.bin', 'tandem-device'), ['--product-id', 'inst-p',
      '--device-id', 'inst-d', '--no-mdns', '--listen', '127.0.0.90', '--service', `web=127.0.0.1:${web.address().port}`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = new Promise((resolve) => device.on('exit', (code, signal) => resolve({ code, signal })));
    t.after(() => device.kill('SIGKILL'));
    const ready = await new Promise((resolve, reject) => {
      readline.createInterface({ input: device.stdout }).on('line', (l) => {
        if (l.includes('"ready"')) resolve(JSON.parse(l));
      });
      exited.then((e) => reject(new Error(`tandem-device ended: ${JSON.stringify(e)}`)));
    });
    // A TypeScript ES module of the application's own, compiled against the installed types.
    fs.writeFileSync(path.join(app, 'fetch.mts'), `
      import { connect } from 'tandem5-vorel/helpers';
      const device = await connect({ address: '127.0.0.90' }, { timeoutMs: 10000 });
      const fingerprint: string = device.deviceFingerprint;
      const stream = await device.openStream('web');
      stream.end('GET / HTTP/1.0\\r\\n\\r\\n');
      let reply = '';
      for await (const chunk of stream) reply += chunk;
      await device.close();
      console.log(JSON.stringify({ body: reply.split('\\r\\n\\r\\n')[1], fingerprint }));
    `);
    fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { target: 'ES2022', module: 'Node16', moduleResolution: 'Node16', strict: true, outDir: 'out',
        types: ['node'], typeRoots: [path.join(root, 'node_modules', '@types')] },
      files: ['fetch.mts'],
    }));
    const tsc = sh(process.execPath, [require.resolve('typescript/bin/tsc'), '-p', 'tsconfig.json'], { cwd: app });
    assert.equal(tsc.status, 0, tsc.stdout + tsc.stderr);
    // Not spawnSync: the web server behind the device runs in this process.
    const r = await runToEnd(process.execPath, [path.join('out', 'fetch.mjs')],
      { cwd: app, env: { ...process.env, TANDEM_ADDON: '' } });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { body: 'from the installed package', fingerprint: ready.fingerprint });
    // The launcher hands SIGTERM on and ends as the daemon does.
    device.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
  });
});

test('a launcher without a built daemon says so and exits 1', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-nobin-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const f of ['bin/tandem-relay.js', 'lib/daemon.js', 'lib/load-addon.js']) {
    fs.mkdirSync(path.join(dir, path.dirname(f)), { recursive: true });
    fs.copyFileSync(path.join(root, f), path.join(dir, f));
  }
  const r = sh(process.execPath, [path.join(dir, 'bin', 'tandem-relay.js'), '--help']);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^tandem-relay: not built for linux-x64: none of\n/);
  assert.ok(r.stderr.includes(path.join(dir, 'build', 'bin', 'tandem-relay')), r.stderr);
  assert.match(r.stderr, /npm run build/);
});
