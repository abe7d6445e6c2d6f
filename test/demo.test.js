'use strict';
// npm run demo: the end of the Quick start. It must show a real page fetched
// through a real tunnel and leave nothing running behind it.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..');
const demo = path.join(root, 'scripts', 'demo.js');
const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';

function refused(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve(false); });
    s.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });
}

// What the demo printed, read back: where the device and the tunnel were.
function parse(out) {
  const field = (re) => (out.match(re) || [])[1];
  return {
    address: field(/^device: +\S+ on (127\.0\.0\.\d+):5592$/m),
    announced: field(/^device says its fingerprint is ([0-9a-f]{64})$/m),
    deviceFingerprint: field(/^device fingerprint: ([0-9a-f]{64}) \(pinned: matches\)$/m),
    clientFingerprint: field(/^client fingerprint: ([0-9a-f]{64}) /m),
    route: field(/^connected: +(.*)$/m),
    tunnelPort: Number(field(/^tunnel: +http:\/\/127\.0\.0\.1:(\d+)\//m)),
  };
}

test('npm run demo fetches the page through the tunnel and stops everything', async () => {
  const r = spawnSync('npm', ['run', 'demo'], { cwd: root, encoding: 'utf8', timeout: 90000 });
  assert.equal(r.status, 0, `demo failed:\n${r.stdout}${r.stderr}`);
  const out = r.stdout;
  const seen = parse(out);
  assert.equal(seen.address, '127.0.0.1');
  assert.equal(seen.route, DIRECT);
  assert.equal(seen.deviceFingerprint, seen.announced);
  assert.ok(seen.clientFingerprint && seen.clientFingerprint !== seen.deviceFingerprint, out);
  assert.match(out, /^page \(HTTP 200\):\n<!doctype html><title>Tandem demo<\/title><h1>Hello from a Tandem device<\/h1>$/m);
  assert.match(out, /^tunnel closed$/m);
  assert.match(out, /^done: everything the demo started is stopped$/m);
  assert.ok(await refused('127.0.0.1', 5592), 'the device is stopped');
  assert.ok(await refused('127.0.0.1', seen.tunnelPort), 'the tunnel is closed');
});

test('with 127.0.0.1:5592 taken, the device goes to the next loopback address', async (t) => {
  const squatter = net.createServer();
  try {
    await new Promise((resolve, reject) => {
      squatter.once('error', reject);
      squatter.listen(5592, '127.0.0.1', resolve);
    });
  } catch (e) {
    t.skip(`cannot hold 127.0.0.1:5592 for the test: ${e.code}`);
    return;
  }
  try {
    const r = spawnSync(process.execPath, [demo], { cwd: root, encoding: 'utf8', timeout: 90000 });
    assert.equal(r.status, 0, `demo failed:\n${r.stdout}${r.stderr}`);
    const seen = parse(r.stdout);
    assert.equal(seen.address, '127.0.0.2');
    assert.match(r.stdout, /<h1>Hello from a Tandem device<\/h1>/);
    assert.ok(await refused('127.0.0.2', 5592), 'the device is stopped');
  } finally {
    squatter.close();
  }
});

test('Ctrl-C while --keep holds the tunnel open cleans up and exits 130', async () => {
  const proc = spawn(process.execPath, [demo, '--keep'], { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  const killer = setTimeout(() => proc.kill('SIGKILL'), 60000);
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => { out += d; if (out.includes('press Ctrl-C')) resolve(); });
    exited.then(() => reject(new Error(`demo ended early:\n${out}${err}`)));
  });
  const seen = parse(out);
  assert.equal(await refused('127.0.0.1', seen.tunnelPort), false, 'the tunnel is open while held');
  proc.kill('SIGINT');
  assert.equal(await exited, 130, err);
  clearTimeout(killer);
  assert.match(out, /^SIGINT: cleaning up$/m);
  assert.ok(await refused(seen.address, 5592), 'the device is stopped');
  assert.ok(await refused('127.0.0.1', seen.tunnelPort), 'the tunnel is closed');
});
