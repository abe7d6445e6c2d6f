'use strict';
// What a fresh machine and a consumer rely on: the Quick start installs what CI
// installs, and package.json points at files that exist.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const root = path.resolve(__dirname, '..');
const read = (f) => fs.readFileSync(path.join(root, f), 'utf8');

test('the Quick start is two commands, and its first installs what CI installs', () => {
  const quick = read('README.md').split('## Quick start')[1].split('\n## ')[0];
  const commands = [...quick.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1].trim());
  assert.equal(commands.length, 2, quick);
  const [first, second] = commands;
  assert.equal(second, 'npm test');
  assert.match(first, /^apt-get update && apt-get install -y --no-install-recommends .* && npm install && npm run demo$/);
  const readme = first.match(/--no-install-recommends (.*?) && npm install/)[1].split(/\s+/).sort();
  const ci = read('.ci/run').match(/PACKAGES=\(([\s\S]*?)\)/)[1].split(/\s+/).filter(Boolean).sort();
  assert.deepEqual(readme, ci);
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
  assert.match(read(pkg.bin.tandem), /^#!\/usr\/bin\/env node\n/);
  assert.ok(fs.statSync(path.join(root, pkg.bin.tandem)).mode & 0o111, 'bin/tandem.js is executable');
});
