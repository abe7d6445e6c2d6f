'use strict';
// npm install: a prebuilt addon for this platform (the packed package carries
// one for linux-x64) is used as it is when it loads and its daemons are beside
// it; anywhere else, and in a checkout, everything is built with cmake-js.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { prebuildDir, ROOT } = require('../lib/load-addon.js');

function prebuildUsable() {
  if (fs.existsSync(path.join(ROOT, 'build'))) return false;
  const dir = prebuildDir();
  if (!['tandem5_vorel.node', 'tandem-device', 'tandem-relay'].every((f) => fs.existsSync(path.join(dir, f)))) return false;
  try {
    require(path.join(dir, 'tandem5_vorel.node'));
    return true;
  } catch (e) {
    console.error(`tandem5-vorel: the prebuilt addon does not load here (${e.message}); building instead`);
    return false;
  }
}

if (prebuildUsable()) {
  console.error(`tandem5-vorel: using the prebuilt addon and daemons in ${path.relative(ROOT, prebuildDir())}`);
} else {
  const r = spawnSync(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile'], { cwd: ROOT, stdio: 'inherit' });
  process.exitCode = r.status ?? 1;
}
