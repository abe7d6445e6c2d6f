'use strict';
// The examples run as their comments say, against a real device.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { startDevice } = require('./helpers/processes.js');

const examples = path.resolve(__dirname, '..', 'examples');
const run = (file, args, opts = {}) =>
  spawnSync(process.execPath, [path.join(examples, file), ...args], { encoding: 'utf8', timeout: 60000, ...opts });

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
