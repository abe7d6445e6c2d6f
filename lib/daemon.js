'use strict';
// Runs tandem-device or tandem-relay for the package's bin entries: the local
// build first, then this platform's prebuilt binary, as the addon is found.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { prebuildDir, ROOT } = require('./load-addon.js');

function daemonPath(name, root = ROOT) {
  const candidates = [path.join(root, 'build', 'bin', name), path.join(prebuildDir(root), name)];
  return { file: candidates.find((f) => fs.existsSync(f)) || null, candidates };
}

// The child gets the terminal's Ctrl-C itself; these come from kill or a supervisor.
const FORWARDED = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT', 'SIGUSR2'];
const ORPHAN_CHECK_MS = 500;

function launch(name, args = process.argv.slice(2)) {
  const { file, candidates } = daemonPath(name);
  if (!file) {
    process.stderr.write(
      `${name}: not built for ${process.platform}-${process.arch}: none of\n  ${candidates.join('\n  ')}\n` +
        `Build it with "npm run build" in ${ROOT} (needs g++, cmake, make, libssl-dev, libasio-dev, nlohmann-json3-dev).\n`,
    );
    process.exitCode = 1;
    return;
  }
  const child = spawn(file, args, { stdio: 'inherit' });
  const forward = (signal) => child.kill(signal);
  for (const s of FORWARDED) process.on(s, forward);
  // npx runs this under "sh -c", which dies of a SIGTERM without passing it
  // on: a launcher whose parent went away stops the daemon as that signal would.
  const parent = process.ppid;
  const orphaned = setInterval(() => {
    if (process.ppid === parent) return;
    clearInterval(orphaned);
    forward('SIGTERM');
  }, ORPHAN_CHECK_MS);
  child.on('error', (e) => {
    clearInterval(orphaned);
    process.stderr.write(`${name}: cannot run ${file}: ${e.message}\n`);
    process.exitCode = 1;
  });
  child.on('exit', (code, signal) => {
    clearInterval(orphaned);
    for (const s of FORWARDED) process.removeListener(s, forward);
    if (signal) process.kill(process.pid, signal);
    else process.exitCode = code;
  });
}

module.exports = { daemonPath, launch };
