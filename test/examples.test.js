'use strict';
// The examples run as their comments say, against a real device; every code
// block of the README and of docs/ is one of them, word for word.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { runToEnd, startDevice } = require('./helpers/processes.js');
const { inNamespace } = require('../scripts/netns.js');

const root = path.resolve(__dirname, '..');
const examples = path.join(root, 'examples');
const run = (file, args, opts = {}) =>
  spawnSync(process.execPath, [path.join(examples, file), ...args], { encoding: 'utf8', timeout: 60000, ...opts });
// Not spawnSync: the examples reach web servers of this process through a device.
const runAsync = (file, args) => runToEnd(process.execPath, [path.join(examples, file), ...args]);

// The examples that code blocks show, each run below.
const RUN_HERE = new Set(['first-program.mjs', 'connect-events.mjs', 'keep-tunnel.mjs', 'discover.mjs', 'watch-devices.mjs', 'import.mjs']);

function codeBlocks(file) {
  const text = fs.readFileSync(path.join(root, file), 'utf8');
  return [...text.matchAll(/^( *)```(js|mjs|cjs|javascript|ts|mts|typescript)\n([\s\S]*?)^\1```$/gm)].map((m) => ({
    file,
    code: m[3].split('\n').map((l) => l.slice(m[1].length)).join('\n'),
  }));
}

test('every code block of the README and docs/ is an example file, word for word, run by these tests', () => {
  const docs = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).map((f) => `docs/${f}`)];
  const blocks = docs.flatMap(codeBlocks);
  assert.ok(blocks.length >= 3);
  for (const { file, code } of blocks) {
    const name = code.match(/^\/\/ examples\/([\w.-]+)/);
    assert.ok(name, `${file}: a code block that does not start with "// examples/NAME":\n${code}`);
    assert.equal(code, fs.readFileSync(path.join(examples, name[1]), 'utf8'), `${file}: the block of examples/${name[1]}`);
    assert.ok(RUN_HERE.has(name[1]), `examples/${name[1]} is not run by test/examples.test.js`);
  }
});

const DIRECT = 'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';

describe('examples against a device', () => {
  const ADDRESS = '127.0.0.56';
  let device;
  let web;

  before(async () => {
    web = http.createServer((req, res) => res.end('web ui'));
    await new Promise((r) => web.listen(0, '127.0.0.1', r));
    device = await startDevice(['--product-id', 'ex-p', '--device-id', 'ex-d', '--no-mdns',
      '--listen', ADDRESS, '--service', `http=127.0.0.1:${web.address().port}`]);
  });
  after(async () => {
    if (device) await device.stop();
    if (web) web.close();
  });

  test('first-program: the route, the fingerprint and the page', async () => {
    const r = await runAsync('first-program.mjs', [ADDRESS]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `route:              ${DIRECT}\ndevice fingerprint: ${device.info.fingerprint}\nHTTP 200: web ui\n`);
  });

  test('connect-events: two streams at once, then the close; a failure shows its code', async () => {
    const r = await runAsync('connect-events.mjs', [ADDRESS]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'HTTP/1.1 200 OK\nHTTP/1.1 200 OK\nclosed: closed\n');
    const refused = await runAsync('connect-events.mjs', ['127.0.0.58']);
    assert.equal(refused.status, 1);
    assert.equal(refused.stderr, 'TANDEM_REFUSED: connect to 127.0.0.58: The connection was refused\n');
  });

  test('keep-tunnel: the tunnel keeps the script running and serves the page until Ctrl-C, then it ends', async () => {
    const proc = spawn(process.execPath, [path.join(examples, 'keep-tunnel.mjs'), ADDRESS], { stdio: ['ignore', 'pipe', 'pipe'] });
    const killer = setTimeout(() => proc.kill('SIGKILL'), 30000);
    const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
    let out = '';
    let err = '';
    proc.stderr.on('data', (d) => { err += d; });
    try {
      const port = await new Promise((resolve, reject) => {
        proc.stdout.on('data', (d) => {
          out += d;
          const m = out.match(/^open http:\/\/127\.0\.0\.1:(\d+)\/ in a browser; Ctrl-C closes it$/m);
          if (m) resolve(Number(m[1]));
        });
        exited.then(() => reject(new Error(`ended early: ${out}${err}`)));
      });
      await new Promise((resolve) => setTimeout(resolve, 700));
      assert.equal(proc.exitCode, null, `the script ended under its open tunnel: ${err}`);
      const body = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port, agent: false }, (res) => {
          let b = '';
          res.on('data', (d) => { b += d; });
          res.on('end', () => resolve(b));
        }).on('error', reject);
      });
      assert.equal(body, 'web ui');
      proc.kill('SIGINT');
      assert.equal(await exited, 0, err);
      assert.match(out, /\nclosed: closed\n$/);
    } finally {
      clearTimeout(killer);
      proc.kill('SIGKILL');
    }
  });

  test('import: the two entries give the same objects', () => {
    const r = run('import.mjs', []);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'true\n');
  });

  test('connect-and-pin: first contact shows the fingerprint to pin; the pin then holds', () => {
    const fp = device.info.fingerprint;
    const first = run('connect-and-pin.js', [ADDRESS]);
    assert.equal(first.status, 0, first.stderr);
    assert.ok(first.stdout.includes(`node examples/connect-and-pin.js ${ADDRESS} ${fp}`), first.stdout);
    const pinned = run('connect-and-pin.js', [ADDRESS, fp]);
    assert.equal(pinned.status, 0, pinned.stderr);
    assert.match(pinned.stdout, /\(matches the pin\)/);
    const wrong = run('connect-and-pin.js', [ADDRESS, 'ab'.repeat(32)]);
    assert.equal(wrong.status, 1);
    assert.match(wrong.stderr, /Device fingerprint mismatch/);
  });

  test('tunnel-web-ui: serves the page until Ctrl-C', async () => {
    const proc = spawn(process.execPath, [path.join(examples, 'tunnel-web-ui.js'), ADDRESS], { stdio: ['ignore', 'pipe', 'pipe'] });
    const killer = setTimeout(() => proc.kill('SIGKILL'), 30000);
    const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
    let out = '';
    const port = await new Promise((resolve, reject) => {
      proc.stdout.on('data', (d) => {
        out += d;
        const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
        if (m) resolve(Number(m[1]));
      });
      exited.then(() => reject(new Error(`ended early: ${out}`)));
    });
    const body = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, agent: false }, (res) => {
        let b = '';
        res.on('data', (d) => { b += d; });
        res.on('end', () => resolve(b));
      }).on('error', reject);
    });
    assert.equal(body, 'web ui');
    proc.kill('SIGINT');
    assert.equal(await exited, 0);
    clearTimeout(killer);
    assert.match(out, /tunnel closed/);
  });
});

test('every example explains how to run it and fails clearly without its arguments', () => {
  for (const file of ['connect-and-pin.js', 'tunnel-web-ui.js', 'remote-relay.js']) {
    const r = run(file, [], { env: { ...process.env, TANDEM_RELAY: '' } });
    assert.equal(r.status, 1, file);
    assert.match(r.stderr, /^usage: /, file);
  }
});

test('discover prints the name of an announcing device; watch-devices sees it come and go', { skip: !inNamespace() && 'sends multicast: run it through scripts/netns.js' }, async () => {
  const device = await startDevice(['--product-id', 'ex-p', '--device-id', 'ex-disc', '--listen', '127.0.0.57',
    '--txt', 'device_name=Example kitchen']);
  try {
    const discovering = runAsync('discover.mjs', []);
    const watching = runAsync('watch-devices.mjs', []);
    await new Promise((resolve) => setTimeout(resolve, 2500));
    await device.stop();  // its goodbye
    const r = await discovering;
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /^Example kitchen$/m);
    const w = await watching;
    assert.equal(w.status, 0, w.stderr);
    assert.match(w.stdout, /^\+ ex-disc Example kitchen\n(.*\n)*- ex-disc$/m);
  } finally {
    await device.stop();
  }
});
