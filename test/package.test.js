'use strict';
// What a fresh machine and a consumer rely on: the Quick start installs what CI
// installs, and package.json points at files that exist.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const root = path.resolve(__dirname, '..');
const read = (f) => fs.readFileSync(path.join(root, f), 'utf8');

test('the Quick start: install and demo, then the quick and the whole test run; it installs what CI installs', () => {
  const quick = read('README.md').split('## Quick start')[1].split('\n## ')[0];
  const commands = [...quick.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1].trim());
  assert.deepEqual(commands.slice(1), ['TANDEM_SKIP_SANITIZERS=1 npm test', 'npm test'], quick);
  const [first] = commands;
  assert.match(first, /^apt-get update && apt-get install -y --no-install-recommends .* && bash scripts\/cross-packages.sh && npm install && npm run demo$/);
  const readme = first.match(/--no-install-recommends (.*?) && bash/)[1].split(/\s+/).sort();
  const run = read('.ci/run');
  const ci = run.match(/PACKAGES=\(([\s\S]*?)\)/)[1].split(/\s+/).filter(Boolean).sort();
  assert.deepEqual(readme, ci);
  // The cross compilers, multiarch libraries and qemu-user: one script for both.
  assert.match(run, /^bash scripts\/cross-packages.sh <\/dev\/null$/m);
});

test('one Node.js version everywhere: package.json, README and CI agree, and this Node is it', () => {
  const pkg = JSON.parse(read('package.json'));
  const major = Number(pkg.engines.node.match(/^>=(\d+)$/)[1]);
  assert.ok(Number(process.versions.node.split('.')[0]) >= major, `running on ${process.version}`);
  const readme = read('README.md');
  const said = [...readme.matchAll(/Node(?:\.js)? (\d+)(?! is)/g)].map((m) => Number(m[1]));
  assert.ok(said.length > 0);
  assert.deepEqual([...new Set(said.filter((n) => n !== 18))], [major], 'the README names one version (18 only as too old)');
  assert.match(readme, new RegExp(`Node\\.js ${major} or later`));
  assert.match(read('.ci/run'), new RegExp(`Node\\.js ${major}`));
});

test('package.json: entries, command and published files exist', () => {
  const pkg = JSON.parse(read('package.json'));
  const targets = [pkg.main, pkg.types, ...Object.values(pkg.bin)];
  for (const entry of Object.values(pkg.exports)) {
    targets.push(...(typeof entry === 'string' ? [entry] : Object.values(entry)));
  }
  for (const t of targets) assert.ok(fs.existsSync(path.join(root, t)), t);
  for (const f of pkg.files.filter((x) => !['prebuilds/', 'docs/'].includes(x))) assert.ok(fs.existsSync(path.join(root, f)), f);
  assert.equal(pkg.scripts.test, 'node scripts/test.js');
  assert.equal(pkg.scripts.demo, 'node scripts/demo.js');
  assert.deepEqual(Object.keys(pkg.bin).sort(), ['tandem', 'tandem-device', 'tandem-relay']);
  for (const file of Object.values(pkg.bin)) {
    assert.match(read(file), /^#!\/usr\/bin\/env node\n/, file);
    assert.ok(fs.statSync(path.join(root, file)).mode & 0o111, `${file} is executable`);
  }
});
