'use strict';
// A real redis-server for the fleet's tests and benchmark: on a loopback port
// of the caller's choosing, its data in a directory of the caller's, with the
// relays' ACL user as docs/relay.md gives it. Stopped with SIGTERM, it saves
// its data and loads it again on start, as a production Redis would.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const RELAY_USER = 'tandem-relay';

// The relays' user: read the registry, write attachment records, its own channels.
const RELAY_ACL = [
  'resetkeys', 'resetchannels',
  '%R~tandem:products', '%R~tandem:serverkeys:*', '%R~tandem:devices:*', '%R~tandem:registry:version', '%R~tandem:registry:cleared',
  '~tandem:attachment:*', '&tandem:registry:changed', '&tandem:relay:*',
  '-@all', '+ping', '+auth', '+select', '+get', '+set', '+del', '+smembers', '+hgetall', '+publish', '+subscribe',
  '+eval', '+role',
].join(' ');

const available = () => spawnSync('redis-server', ['--version']).status === 0;

// A port nothing listens on now.
function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts redis-server; `relayPassword` makes the relays' ACL user; `replicaOf`
// ("HOST PORT") makes it a replica; `sentinel` (the lines of a sentinel's
// configuration) runs redis-sentinel instead.
async function startRedis({ dir, host = '127.0.0.1', port, relayPassword, replicaOf, sentinel }) {
  fs.mkdirSync(dir, { recursive: true });
  const conf = path.join(dir, 'redis.conf');
  fs.writeFileSync(conf, (sentinel
    ? [`bind ${host}`, `port ${port}`, `dir ${dir}`, 'protected-mode no', 'daemonize no', ...sentinel]
    : [
      `bind ${host}`, `port ${port}`, `dir ${dir}`, 'dbfilename dump.rdb', 'save 3600 1', 'appendonly no',
      'protected-mode no', 'daemonize no', 'loglevel notice',
      `user ${RELAY_USER} on >${relayPassword} ${RELAY_ACL}`,
      ...(replicaOf ? [`replicaof ${replicaOf}`] : []),
    ]).join('\n') + '\n', { mode: 0o600 });

  let proc;
  let log = '';
  const launch = () => new Promise((resolve, reject) => {
    proc = spawn(sentinel ? 'redis-sentinel' : 'redis-server', [conf], { stdio: ['ignore', 'pipe', 'pipe'] });
    const timer = setTimeout(() => reject(new Error(`redis-server not ready: ${log}`)), 10000);
    const onData = (d) => {
      log += d;
      if ((sentinel ? /\+monitor master/ : /Ready to accept connections/).test(log.slice(-4096))) {
        clearTimeout(timer);
        resolve();
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', onData);
    proc.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`redis-server exited (${code ?? signal}): ${log}`));
    });
  });
  // SIGKILL: a primary that dies without a word.
  const stop = (signal = 'SIGTERM') => new Promise((resolve) => {
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return resolve();
    const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
    proc.once('exit', () => { clearTimeout(t); resolve(); });
    proc.kill(signal);
  });
  process.on('exit', () => { try { proc.kill('SIGKILL'); } catch { /* gone */ } });
  await launch();
  return {
    url: `redis://${host}:${port}`,
    get log() { return log; },
    get pid() { return proc.pid; },
    stop,
    // Starts it again on the same port with the data it saved.
    async start() { log = ''; await launch(); },
  };
}

module.exports = { available, freePort, startRedis, RELAY_USER, RELAY_ACL };
