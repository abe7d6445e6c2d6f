'use strict';
// lib/load-addon.js, each case in a package directory of its own and a fresh process.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const root = path.resolve(__dirname, '..');
const loader = path.join(root, 'lib', 'load-addon.js');
const built = path.join(root, 'build', 'Release', 'tandem5_vorel.node');
const prebuildDir = `prebuilds/${process.platform}-${process.arch}`;

// A package directory; `files` maps relative paths to contents or to a file to copy.
function packageDir(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-load-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // napi_versions keeps cmake-js from looking for Node's headers anywhere but node-api-headers.
  fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"x","binary":{"napi_versions":[8]}}\n');
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    if (content.copy) fs.copyFileSync(content.copy, path.join(dir, rel));
    else fs.writeFileSync(path.join(dir, rel), content);
  }
  return dir;
}

function load(dir) {
  const r = spawnSync(process.execPath, ['-e', `
    try {
      const a = require(${JSON.stringify(loader)}).loadAddon({ root: ${JSON.stringify(dir)} });
      console.log(JSON.stringify({ keys: Object.keys(a) }));
    } catch (e) { console.log(JSON.stringify({ error: e.message })); }
  `], { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, r.stderr);
  return { ...JSON.parse(r.stdout.trim().split('\n').pop()), stderr: r.stderr };
}

const NINE = ['startScan', 'stopScan', 'getScanResult', 'TandemConnection', 'connectToDirectCandidate',
  'connectToLocal', 'connectToFoundDevice', 'connectToRemote', 'connectAutoroute'];

test('loads a local build, else a prebuilt binary for this platform', (t) => {
  for (const rel of ['build/Release/tandem5_vorel.node', `${prebuildDir}/tandem5_vorel.node`]) {
    const out = load(packageDir(t, { [rel]: { copy: built } }));
    assert.deepEqual(out.keys, NINE, rel);
  }
});

test('a file that is not an addon is reported with its path, not built over', (t) => {
  const dir = packageDir(t, { 'build/Release/tandem5_vorel.node': 'not an ELF file' });
  const out = load(dir);
  assert.match(out.error, /cannot load the native addon/);
  assert.ok(out.error.includes(path.join(dir, 'build', 'Release', 'tandem5_vorel.node')), out.error);
  assert.doesNotMatch(out.stderr, /cmake-js|CONFIGURE/);
});

test('without a binary it builds with cmake-js in the package directory and loads the result', (t) => {
  // A stand-in project whose "build" puts the real addon where cmake-js builds it.
  const dir = packageDir(t, {
    'CMakeLists.txt': `cmake_minimum_required(VERSION 3.16)
project(standin NONE)
add_custom_target(addon ALL COMMAND \${CMAKE_COMMAND} -E copy ${JSON.stringify(built)} \${CMAKE_BINARY_DIR}/Release/tandem5_vorel.node)
`,
  });
  const out = load(dir);
  assert.deepEqual(out.keys, NINE, out.error || out.stderr);
});

test('a build that fails gives a clear error naming what is needed', (t) => {
  const out = load(packageDir(t, {}));
  assert.match(out.error, /not built and building it failed \(cmake-js compile exited with 1\)/);
  assert.match(out.error, /libssl-dev/);
});
