'use strict';
// What the test scripts share: the package root, a job count and a command
// runner that echoes what it runs.
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const jobs = String(Math.max(2, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

// Runs a command in the package root with inherited output; returns its exit status.
function run(cmd, args, opts = {}) {
  console.log(`\n$ ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...opts });
  if (r.error) throw r.error;
  return r.status === null ? 1 : r.status;
}

module.exports = { root, jobs, run };
