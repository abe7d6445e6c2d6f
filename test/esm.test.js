'use strict';
// The package as a consumer loads it: require and import give the same nine
// objects, and the helpers entry works both ways.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const root = path.resolve(__dirname, '..');
const NINE = ['startScan', 'stopScan', 'getScanResult', 'TandemConnection', 'connectToDirectCandidate',
  'connectToLocal', 'connectToFoundDevice', 'connectToRemote', 'connectAutoroute'];

// A throwaway application with tandem5-vorel in its node_modules.
function consumer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-consumer-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tandem5-vorel'), 'dir');
  fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"app","private":true}\n');
  return dir;
}

function run(dir, file, source) {
  fs.writeFileSync(path.join(dir, file), source);
  const r = spawnSync(process.execPath, [file], { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, `${file} failed:\n${r.stdout}${r.stderr}`);
  return JSON.parse(r.stdout);
}

test('import and require give the same nine objects, in the same order', (t) => {
  const dir = consumer();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = run(dir, 'app.mjs', `
    import * as ns from 'tandem5-vorel';
    import { connectToLocal, TandemConnection } from 'tandem5-vorel';
    import tandem from 'tandem5-vorel';
    import { createRequire } from 'node:module';
    const cjs = createRequire(import.meta.url)('tandem5-vorel');
    const names = ${JSON.stringify(NINE)};
    console.log(JSON.stringify({
      cjsKeys: Object.keys(cjs),
      nsKeys: Object.keys(ns).filter((k) => k !== 'default').sort(),
      same: names.filter((n) => ns[n] === cjs[n]),
      named: connectToLocal === cjs.connectToLocal && TandemConnection === cjs.TandemConnection,
      defaultIsCjs: tandem === cjs,
    }));
  `);
  assert.deepEqual(out.cjsKeys, NINE);
  assert.deepEqual(out.nsKeys, [...NINE].sort());
  assert.deepEqual(out.same, NINE);
  assert.equal(out.named, true);
  assert.equal(out.defaultIsCjs, true);
});

test('tandem5-vorel/helpers loads from both module systems; internals stay private', (t) => {
  const dir = consumer();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const esm = run(dir, 'helpers.mjs', `
    import { discover, watchDevices, connectPinned, watchRoute } from 'tandem5-vorel/helpers';
    console.log(JSON.stringify([typeof discover, typeof watchDevices, typeof connectPinned, typeof watchRoute]));
  `);
  assert.deepEqual(esm, ['function', 'function', 'function', 'function']);
  const cjs = run(dir, 'helpers.cjs', `
    const h = require('tandem5-vorel/helpers');
    let hidden = null;
    try { require('tandem5-vorel/lib/load-addon.js'); } catch (e) { hidden = e.code; }
    console.log(JSON.stringify({ keys: Object.keys(h), hidden }));
  `);
  assert.deepEqual(cjs.keys.sort(), ['AbortError', 'DeviceConnection', 'DeviceWatcher', 'FingerprintMismatchError', 'TandemError', 'connect',
    'connectPinned', 'discover', 'watchDevices', 'watchRoute']);
  assert.equal(cjs.hidden, 'ERR_PACKAGE_PATH_NOT_EXPORTED');
});
