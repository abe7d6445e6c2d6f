'use strict';
// A stand-in for systemd's notification socket: a Unix datagram socket (which
// node cannot make, hence a small python3 child) whose messages are collected.
const { spawn, spawnSync } = require('node:child_process');
const readline = require('node:readline');

const SERVER = `
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
while True:
    print(json.dumps(s.recv(4096).decode()), flush=True)
`;

const available = () => spawnSync('python3', ['-c', 'import socket']).status === 0;

// Resolves once the socket at `path` is bound; `messages` fills as datagrams come.
function notifySocket(path) {
  const proc = spawn('python3', ['-c', SERVER, path], { stdio: ['ignore', 'pipe', 'inherit'] });
  const messages = [];
  process.on('exit', () => { try { proc.kill('SIGKILL'); } catch { /* gone */ } });
  return new Promise((resolve, reject) => {
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`the notify socket helper exited (${code})`)));
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      if (line === 'bound') return resolve({ path, messages, close: () => proc.kill() });
      messages.push(JSON.parse(line));
    });
  });
}

module.exports = { available, notifySocket };
