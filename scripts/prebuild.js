'use strict';
// npm pack: puts this platform's addon and daemons into prebuilds/<platform>-<arch>/
// (prepack), from an up-to-date build, with those of linux-arm64 cross-built
// beside them (scripts/cross-packages.sh installs the cross compiler), and
// removes them again afterwards (postpack, "--clean") so that a checkout never
// loads a stale copy.
const fs = require('node:fs');
const path = require('node:path');
const { prebuildDir, ROOT } = require('../lib/load-addon.js');
const { run } = require('./run');
const { crossBuild } = require('./cross-build');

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

// Where the files of each platform come from: the addon's folder and the daemons'.
const platforms = [[prebuildDir(), path.join(build, 'Release'), path.join(build, 'bin')]];
if (`${process.platform}-${process.arch}` !== 'linux-arm64') {
  const arm64 = crossBuild('arm64', { targets: ['tandem5_vorel', 'tandem-device', 'tandem-relay'] });
  if (arm64.status) {
    console.error('prebuild: the linux-arm64 build failed; a package without it is not packed');
    process.exit(arm64.status);
  }
  platforms.push([path.join(prebuilds, 'linux-arm64'), path.join(arm64.dir, 'src'), path.join(arm64.dir, 'bin')]);
}

fs.rmSync(prebuilds, { recursive: true, force: true });
for (const [dir, addon, bin] of platforms) {
  fs.mkdirSync(dir, { recursive: true });
  for (const name of ['tandem5_vorel.node', 'tandem-device', 'tandem-relay']) {
    fs.copyFileSync(path.join(name.endsWith('.node') ? addon : bin, name), path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  console.error(`prebuild: ${path.relative(ROOT, dir)}`);
}
