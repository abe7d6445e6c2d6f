'use strict';
// The emulated stage of `npm test` (skip it with TANDEM_SKIP_EMULATED=1): the
// arm64 and armhf tandem-device, cross-built, run under qemu-user while the
// tests drive them from this machine's addon (and relay). The test files are
// those that need no multicast from the device: qemu-user refuses the
// multicast socket options, so the cases that do skip there, saying so.
// TANDEM_EMULATED_ONLY=armhf picks targets.
const fs = require('node:fs');
const path = require('node:path');
const { runInNamespace } = require('./netns');
const { crossBuild, missingToolchain, target } = require('./cross-build');

const { root } = require('./run');

const FILES = ['connect', 'tunnel', 'bad-input', 'security', 'faults', 'relay'].map((f) => path.join('test', `${f}.test.js`));

// TANDEM_BIN_DIR for the tests: the emulated device beside the native relay.
function writeWrappers(arch, device) {
  const dir = path.join(path.dirname(path.dirname(device)), 'emulated-bin');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'tandem-device'), `#!/bin/sh\nexec ${target(arch).emulator} '${device}' "$@"\n`, { mode: 0o755 });
  fs.symlinkSync(path.join(root, 'build', 'bin', 'tandem-relay'), path.join(dir, 'tandem-relay'));
  return dir;
}

function stage(arch, files) {
  const missing = missingToolchain(arch);
  if (missing) {
    console.error(`emulated ${arch}: ${missing}`);
    return 1;
  }
  // arm64 shares the tree of the packed addon; armhf builds the device alone.
  const { status, dir } = crossBuild(arch, { deviceOnly: arch !== 'arm64', targets: ['tandem-device'] });
  if (status) return status;
  const wrappers = writeWrappers(arch, path.join(dir, 'bin', 'tandem-device'));
  const env = { TANDEM_BIN_DIR: wrappers, TANDEM_DEVICE_EMULATOR: target(arch).emulator, TANDEM_ADDON: '' };
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  try {
    return runInNamespace([process.execPath, path.join(root, 'scripts', 'test.js'), ...files]);
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}

function main() {
  const only = (process.env.TANDEM_EMULATED_ONLY || 'arm64,armhf').split(',').map((s) => s.trim()).filter(Boolean);
  const files = process.argv.length > 2 ? process.argv.slice(2) : FILES;
  const results = [];
  for (const arch of only) {
    const t0 = Date.now();
    console.log(`\n== emulated: tandem-device for ${arch} under ${target(arch).emulator}`);
    results.push({ arch, code: stage(arch, files), s: Math.round((Date.now() - t0) / 1000) });
  }
  for (const r of results) console.log(`emulated ${r.arch}: ${r.code ? 'FAILED' : 'ok'} in ${r.s} s`);
  return results.some((r) => r.code) ? 1 : 0;
}

if (require.main === module) process.exit(main());
