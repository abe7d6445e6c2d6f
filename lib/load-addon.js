'use strict';
// Finds the native addon: a local build first, then a prebuilt binary for this
// platform; when there is neither (an install that skipped its scripts), builds
// it once with cmake-js.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const FILE = 'tandem5_vorel.node';
const ROOT = path.resolve(__dirname, '..');

// Where `npm pack` puts this platform's addon and daemons.
function prebuildDir(root = ROOT) {
  return path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
}

function candidates(root) {
  return [path.join(root, 'build', 'Release', FILE), path.join(prebuildDir(root), FILE)];
}

function cmakeJs() {
  try {
    return require.resolve('cmake-js/bin/cmake-js');
  } catch {
    return null;
  }
}

// Output goes to stderr so that a command printing JSON on stdout stays parseable.
function build(root) {
  const cli = cmakeJs();
  if (!cli) return { ok: false, why: 'cmake-js is not installed (run npm install)' };
  const r = spawnSync(process.execPath, [cli, 'compile'], { cwd: root, stdio: ['ignore', 2, 2] });
  if (r.error) return { ok: false, why: r.error.message };
  if (r.status !== 0) return { ok: false, why: `cmake-js compile exited with ${r.status ?? r.signal}` };
  return { ok: true };
}

function loadAddon({ root = ROOT } = {}) {
  // TANDEM_ADDON names another build of this package's addon (the sanitizer runs).
  if (process.env.TANDEM_ADDON && root === ROOT) return require(path.resolve(process.env.TANDEM_ADDON));
  const tried = [];
  for (const file of candidates(root)) {
    if (!fs.existsSync(file)) continue;
    try {
      return require(file);
    } catch (e) {
      tried.push(`${file}: ${e.message}`);
    }
  }
  if (tried.length) {
    throw new Error(`tandem5-vorel: cannot load the native addon:\n  ${tried.join('\n  ')}`);
  }
  const built = build(root);
  const file = candidates(root)[0];
  if (built.ok && fs.existsSync(file)) return require(file);
  throw new Error(
    `tandem5-vorel: the native addon is not built and building it failed (${built.ok ? `no ${file} after the build` : built.why}). ` +
      'It needs g++, cmake, make, libssl-dev, libasio-dev and nlohmann-json3-dev; ' +
      `then run "npx cmake-js compile" in ${root}.`,
  );
}

module.exports = { loadAddon, candidates, prebuildDir, ROOT };
