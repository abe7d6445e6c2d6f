'use strict';
// Starts tandem-device and tandem-relay for the tests and ends them again.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');
const binDir = process.env.TANDEM_BIN_DIR || path.join(root, 'build', 'bin');
const bin = (name) => path.join(binDir, name);
// The emulated stage of npm test runs an ARM device under qemu-user, which
// refuses the multicast socket options (IP_MULTICAST_IF): it cannot announce.
const emulator = process.env.TANDEM_DEVICE_EMULATOR;
const deviceMulticastSkip = emulator ? `the device runs under ${emulator}, which refuses the multicast socket options` : false;

const running = new Set();
process.on('exit', () => {
  for (const p of running) {
    try { p.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// Spawns `name` (a daemon of build/bin, or a path) with `args` (in network
// namespace `netns`, if given) and resolves once it prints its JSON ready line.
function startDaemon(name, args, { timeoutMs = 10000, env, netns } = {}) {
  const file = name.includes('/') ? name : bin(name);
  // `ip netns exec` execs the daemon: the child's pid is the daemon's.
  const [command, argv] = netns ? ['ip', ['netns', 'exec', netns, file, ...args]] : [file, args];
  const proc = spawn(command, argv, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  running.add(proc);
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const lines = [];
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    running.delete(proc);
    resolve({ code, signal });
  }));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} not ready in ${timeoutMs} ms: ${stderr}`)), timeoutMs);
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on('line', (line) => {
      lines.push(line);
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      if (msg.event === 'ready') {
        clearTimeout(timer);
        resolve(msg);
      }
    });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code ?? signal}) before it was ready: ${stderr}`));
    });
  });
  const handle = {
    proc,
    lines,
    exited,
    get stderr() { return stderr; },
    // Asks it to stop (SIGTERM) and waits; SIGKILL after `graceMs`.
    async stop(signal = 'SIGTERM', graceMs = 5000) {
      if (proc.exitCode !== null || proc.signalCode !== null) return exited;
      proc.kill(signal);
      const t = setTimeout(() => proc.kill('SIGKILL'), graceMs);
      const r = await exited;
      clearTimeout(t);
      return r;
    },
  };
  return ready.then((info) => Object.assign(handle, { info }));
}

function startDevice(args, opts) {
  return startDaemon('tandem-device', args, opts);
}

function startRelay(args, opts) {
  return startDaemon('tandem-relay', args, opts);
}

// Runs a command to its end without blocking this process (whose servers it may
// reach), and resolves with its exit status and output; SIGKILL after `timeoutMs`.
function runToEnd(cmd, args, { timeoutMs = 60000, ...opts } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    const killer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('error', reject);
    p.on('exit', (status) => { clearTimeout(killer); resolve({ status, stdout, stderr }); });
  });
}

module.exports = { bin, binDir, deviceMulticastSkip, startDaemon, startDevice, startRelay, runToEnd };
