'use strict';
// Runs a command inside a private network namespace with only loopback, made
// multicast-capable, so that mDNS never reaches the machine's real interfaces.
const { spawnSync } = require('node:child_process');

const MARK = 'TANDEM_IN_NETNS';

function inNamespace() {
  return process.env[MARK] === '1';
}

// Re-executes `argv` (default: this process) in a new namespace and returns its exit code.
function runInNamespace(argv = [process.execPath, ...process.argv.slice(1)]) {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const setup = [
    'ip link set lo up',
    'ip link set lo multicast on',
    'ip route add 224.0.0.0/4 dev lo',
  ].join(' && ');
  const quoted = argv.map((a) => `'${String(a).replace(/'/g, `'\\''`)}'`).join(' ');
  const unshareArgs = root ? ['-n'] : ['-rn'];
  const r = spawnSync('unshare', [...unshareArgs, 'sh', '-c', `${setup} && exec ${quoted}`], {
    stdio: 'inherit',
    env: { ...process.env, [MARK]: '1' },
  });
  if (r.error) {
    console.error(`cannot make a private network namespace: ${r.error.message}`);
    return 1;
  }
  return r.status === null ? 1 : r.status;
}

// A benchmark's entry: re-run in a namespace, or run `main` there and exit 1 on its error.
function mainInNamespace(main) {
  if (!inNamespace()) process.exit(runInNamespace());
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = { inNamespace, runInNamespace, mainInNamespace, MARK };

if (require.main === module) {
  // node scripts/netns.js <command> [args...]
  process.exit(runInNamespace(process.argv.slice(2)));
}
