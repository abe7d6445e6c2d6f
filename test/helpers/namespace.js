'use strict';
// Runs a test file again inside a private network namespace with only
// loopback (as scripts/netns.js makes it), for files whose every test must be there.
const { spawnSync } = require('node:child_process');
const { MARK } = require('../../scripts/netns');

// The run's { status, stdout, stderr, error }. `dropEnv` names variables the
// inner run must not see.
function rerunInNamespace(file, { nodeArgs = [], dropEnv = [] } = {}) {
  const setup = 'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo';
  const env = { ...process.env, [MARK]: '1' };
  for (const name of ['NODE_TEST_CONTEXT', ...dropEnv]) delete env[name];
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const node = ['"$0"', ...nodeArgs, '--test', '--test-reporter=tap', '"$1"'].join(' ');
  return spawnSync('unshare', [root ? '-n' : '-rn', 'sh', '-c', `${setup} && exec ${node}`, process.execPath, file],
    { encoding: 'utf8', env, timeout: 120000 });
}

module.exports = { rerunInNamespace };
