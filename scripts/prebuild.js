'use strict';
// npm pack: puts this platform's addon and daemons into prebuilds/<platform>-<arch>/
// (prepack), from an up-to-date build, and removes them again afterwards
// (postpack, "--clean") so that a checkout never loads a stale copy.
const fs = require('node:fs');
const path = require('node:path');
const { prebuildDir, ROOT } = require('../lib/load-addon.js');
const { run } = require('./run');

const prebuilds = path.join(ROOT, 'prebuilds');
if (process.argv.includes('--clean')) {
  fs.rmSync(prebuilds, { recursive: true, force: true });
  process.exit(0);
}

const build = path.join(ROOT, 'build');
const status = fs.existsSync(path.join(build, 'CMakeCache.txt'))
  ? run('cmake', ['--build', build, '--config', 'Release'])
  : run(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile']);
if (status) process.exit(status);

const dir = prebuildDir();
fs.rmSync(prebuilds, { recursive: true, force: true });
fs.mkdirSync(dir, { recursive: true });
for (const [from, name] of [
  [path.join(build, 'Release', 'tandem5_vorel.node'), 'tandem5_vorel.node'],
  [path.join(build, 'bin', 'tandem-device'), 'tandem-device'],
  [path.join(build, 'bin', 'tandem-relay'), 'tandem-relay'],
]) {
  fs.copyFileSync(from, path.join(dir, name));
  fs.chmodSync(path.join(dir, name), 0o755);
}
console.error(`prebuild: ${path.relative(ROOT, dir)}`);
