'use strict';
// Cross-builds for a device target with Debian's cross compilers and multiarch
// libraries (scripts/cross-packages.sh installs them):
//   node scripts/cross-build.js arm64|armhf [--device-only] [--static] [TARGET...]
// into build-<arch>/ (everything but the tests: the addon, tandem-device,
// tandem-relay), build-<arch>-device/ (tandem-device alone, no hiredis) or
// build-<arch>-static/ (one static tandem-device).
const fs = require('node:fs');
const path = require('node:path');

const { root, jobs, run } = require('./run');

const TARGETS = {
  arm64: { triple: 'aarch64-linux-gnu', emulator: 'qemu-aarch64' },
  armhf: { triple: 'arm-linux-gnueabihf', emulator: 'qemu-arm' },
};

function target(arch) {
  const t = TARGETS[arch];
  if (!t) throw new Error(`no device target ${arch} (have: ${Object.keys(TARGETS).join(', ')})`);
  return t;
}

function buildDir(arch, { deviceOnly = false, staticDevice = false } = {}) {
  const kind = staticDevice ? '-static' : deviceOnly ? '-device' : '';
  return path.join(root, `build-${arch}${kind}`);
}

// Whether this machine has the cross compiler for `arch`; a reason when not.
function missingToolchain(arch) {
  const compiler = `${target(arch).triple}-g++`;
  const found = (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, compiler)));
  return found ? null : `no ${compiler} (bash scripts/cross-packages.sh installs it)`;
}

// Configures and builds; returns { status, dir }, the files landing in dir/bin and dir/src.
function crossBuild(arch, { deviceOnly = false, staticDevice = false, targets = [] } = {}) {
  const t = target(arch);
  const dir = buildDir(arch, { deviceOnly, staticDevice });
  const missing = missingToolchain(arch);
  if (missing) {
    console.error(`cross-build ${arch}: ${missing}`);
    return { status: 1, dir };
  }
  const args = ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release',
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', `${t.triple}.cmake`)}`];
  if (deviceOnly || staticDevice) args.push('-DTANDEM_DEVICE_ONLY=ON');
  if (staticDevice) args.push('-DTANDEM_STATIC_DEVICE=ON');
  // The addon from node-api-headers, as cmake-js would build it on Linux (no import library there).
  if (!deviceOnly && !staticDevice) {
    args.push('-DCMAKE_JS_VERSION=cross', `-DCMAKE_JS_INC=${path.join(root, 'node_modules', 'node-api-headers', 'include')}`);
  }
  const build = ['--build', dir, '-j', jobs];
  if (targets.length) build.push('--target', ...targets);
  return { status: run('cmake', args) || run('cmake', build), dir };
}

module.exports = { TARGETS, target, buildDir, missingToolchain, crossBuild };

if (require.main === module) {
  const argv = process.argv.slice(2);
  const arch = argv.find((a) => !a.startsWith('--'));
  const targets = argv.filter((a) => !a.startsWith('--') && a !== arch);
  try {
    const { status, dir } = crossBuild(arch, {
      deviceOnly: argv.includes('--device-only'), staticDevice: argv.includes('--static'), targets,
    });
    if (!status) console.error(`cross-build ${arch}: ${path.relative(root, dir)}`);
    process.exit(status);
  } catch (e) {
    console.error(`cross-build: ${e.message}`);
    process.exit(2);
  }
}
