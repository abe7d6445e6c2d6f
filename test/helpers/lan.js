'use strict';
// A LAN of hosts for the tests and benchmarks: each host a network namespace
// with one veth link to a bridge in a switch namespace, private addresses
// inside those namespaces only, and 224.0.0.0/4 routed to each host's link.
// Devices run on hosts of their own, the client (a node process with the
// addon) on its own host. Everything made is removed by close(), also when a
// step fails and when the process exits early. Needs root.
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');
const { startDevice } = require('./processes');

const SUBNET = '10.77';
const MAX_HOSTS = 251;  // a client and 250 device hosts

function isRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

// Why the LAN cannot be built here, or null.
function unavailable() {
  if (!isRoot()) return 'builds network namespaces: run as root';
  const r = spawnSync('ip', ['-V'], { encoding: 'utf8' });
  if (r.error || r.status !== 0) return 'needs iproute2 (ip)';
  return null;
}

// Whether loss can be set on the bridge.
function hasNft() {
  const r = spawnSync('nft', ['--version'], { encoding: 'utf8' });
  return !r.error && r.status === 0;
}

function ip(args, { input } = {}) {
  const r = spawnSync('ip', args, { encoding: 'utf8', input });
  if (r.error || r.status !== 0) {
    throw new Error(`ip ${args.join(' ')}: ${r.error ? r.error.message : r.stderr.trim()}`);
  }
  return r.stdout;
}

// `ip -batch`: one process for many commands, which keeps a 100-host LAN quick to build.
function ipBatch(commands, netns) {
  if (!commands.length) return;
  ip([...(netns ? ['-n', netns] : []), '-batch', '-'], { input: commands.join('\n') + '\n' });
}

const open = new Set();
process.on('exit', () => {
  for (const lan of open) lan.closeSync();
});
// A test run that is interrupted (the runner's time limit, Ctrl-C) removes
// its LAN too, then ends as the signal would have ended it.
let signalsHooked = false;
function hookSignals() {
  if (signalsHooked) return;
  signalsHooked = true;
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const onSignal = () => {
      for (const lan of open) lan.closeSync();
      process.removeListener(signal, onSignal);
      process.kill(process.pid, signal);
    };
    process.on(signal, onSignal);
  }
}

// Namespaces of an earlier run whose process is gone (killed before it could
// clean up): named by our prefix with that process's id.
const PREFIX = /^tl([0-9a-z]+)x[0-9a-f]{6}-/;
function removeOrphans() {
  const list = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' }).stdout || '';
  for (const ns of list.split('\n').map((l) => l.split(' ')[0]).filter(Boolean)) {
    const m = ns.match(PREFIX);
    if (!m) continue;
    const pid = parseInt(m[1], 36);
    try {
      process.kill(pid, 0);
      continue;  // its run still goes on
    } catch { /* gone */ }
    const pids = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' }).stdout || '';
    for (const p of pids.split(/\s+/).filter(Boolean)) {
      try { process.kill(Number(p), 'SIGKILL'); } catch { /* gone */ }
    }
    spawnSync('ip', ['netns', 'del', ns]);
  }
}

class Lan {
  constructor(prefix, hosts) {
    this.prefix = prefix;
    this.switchNs = `${prefix}-sw`;
    this.hosts = hosts;  // [{ ns, address }]; hosts[0] is the client's
    this.namespaces = [];
    this.devices = [];
    this.clients = [];
    this.others = [];
  }

  get clientHost() { return this.hosts[0]; }
  get deviceHosts() { return this.hosts.slice(1); }

  // Drops `percent` of the frames that the bridge forwards, both ways, at random.
  setLoss(percent) {
    const rules = [
      'table bridge tandem_loss',
      'delete table bridge tandem_loss',
      'table bridge tandem_loss {',
      '  chain forward {',
      '    type filter hook forward priority 0; policy accept;',
      percent > 0 ? `    numgen random mod 1000 < ${Math.round(percent * 10)} drop` : '',
      '  }',
      '}',
    ].join('\n');
    this.nft(rules);
  }

  // Splits the bridge in two segments: frames between the hosts of `indexes`
  // and the others are dropped, until join(). The hosts keep their carrier,
  // as when an access point or a cable joins the segments later.
  split(indexes) {
    const ports = indexes.map((i) => `"p${i}"`).join(', ');
    this.nft([
      'table bridge tandem_split',
      'delete table bridge tandem_split',
      'table bridge tandem_split {',
      `  set a { type ifname; elements = { ${ports} } }`,
      '  chain forward {',
      '    type filter hook forward priority -1; policy accept;',
      '    iifname @a oifname != @a drop',
      '    iifname != @a oifname @a drop',
      '  }',
      '}',
    ].join('\n'));
  }

  join() {
    this.nft(['table bridge tandem_split', 'delete table bridge tandem_split'].join('\n'));
  }

  // Takes host `index`'s cable out (false) or puts it back: its link loses or regains carrier.
  setCable(index, plugged) {
    ip(['-n', this.switchNs, 'link', 'set', `p${index}`, plugged ? 'up' : 'down']);
  }

  // Drops (true) or lets through what host `index` multicasts from port 5353:
  // its mDNS answers then reach others only by unicast.
  setMulticastFrom5353(index, dropped) {
    const rules = ['table inet tandem_quiet', 'delete table inet tandem_quiet'];
    if (dropped) {
      rules.push('table inet tandem_quiet {', '  chain out {', '    type filter hook output priority 0; policy accept;',
        '    udp sport 5353 ip daddr 224.0.0.251 drop', '    udp sport 5353 ip6 daddr ff02::fb drop', '  }', '}');
    }
    this.nft(rules.join('\n'), this.hosts[index].ns);
  }

  nft(rules, ns = this.switchNs) {
    const r = spawnSync('ip', ['netns', 'exec', ns, 'nft', '-f', '-'], { input: rules, encoding: 'utf8' });
    if (r.error || r.status !== 0) throw new Error(`nft: ${r.error ? r.error.message : r.stderr.trim()}`);
  }

  // Runs `command` on host `index` until close(); resolves once it prints a
  // line that matches `ready` (at once without one).
  run(index, command, args, { ready, timeoutMs = 10000 } = {}) {
    const proc = spawn('ip', ['netns', 'exec', this.hosts[index].ns, command, ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    const handle = { proc, output: '', exited: new Promise((resolve) => proc.once('exit', resolve)) };
    this.others.push(handle);
    const collect = (d) => { handle.output += d; };
    proc.stdout.on('data', collect);
    proc.stderr.on('data', collect);
    handle.stop = () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      return handle.exited;
    };
    if (!ready) return Promise.resolve(handle);
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`${command} not ready in ${timeoutMs} ms: ${handle.output}`)), timeoutMs);
      const check = () => {
        if (!ready.test(handle.output)) return;
        clearTimeout(t);
        resolve(handle);
      };
      proc.stdout.on('data', check);
      proc.stderr.on('data', check);
      handle.exited.then((code) => {
        clearTimeout(t);
        reject(new Error(`${command} exited (${code}) before it was ready: ${handle.output}`));
      });
    });
  }

  // Other sockets on port 5353 of host `index`, joined to the group, sharing
  // the port as other mDNS stacks do (SO_REUSEADDR and SO_REUSEPORT): a
  // unicast datagram to the port goes to one of them or to ours, by a hash.
  holdPort5353(index, sockets = 4) {
    return this.run(index, '/usr/bin/python3', ['-c', `
import socket, struct, time
held = []
for _ in range(${sockets}):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(('', 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack('4s4s', socket.inet_aton('224.0.0.251'), socket.inet_aton('${this.hosts[index].address}')))
    held.append(s)
print('ready', flush=True)
time.sleep(3600)`], { ready: /ready/ });
  }

  // An mDNS peer of another implementation on host `index` (see mdns-peer.js).
  mdnsPeer(index, part, name) {
    return this.run(index, process.execPath, [path.join(__dirname, 'mdns-peer.js'), this.hosts[index].address, part, name],
      { ready: /ready/ });
  }

  // Starts a tandem-device on host `index` (1 and up) that listens on the host's address.
  async startDevice(index, { productId = 'lan-p', deviceId = `lan-d${index}`, port = 5592, extra = [] } = {}) {
    const host = this.hosts[index];
    const d = await startDevice(['--product-id', productId, '--device-id', deviceId,
      '--listen', `${host.address}:${port}`, ...extra], { netns: host.ns });
    d.host = host;
    d.deviceId = deviceId;
    d.productId = productId;
    this.devices.push(d);
    return d;
  }

  // A node process with the addon on host `index` (default: the client's host).
  async startClient(index = 0) {
    const c = await LanClient.start(this.hosts[index].ns);
    this.clients.push(c);
    return c;
  }

  async close() {
    await Promise.all(this.clients.splice(0).map((c) => c.close()));
    await Promise.all(this.others.splice(0).map((o) => o.stop()));
    await Promise.all(this.devices.splice(0).map((d) => d.stop('SIGTERM', 3000)));
    this.closeSync();
  }

  // Kills what still runs in the namespaces and deletes them.
  closeSync() {
    open.delete(this);
    for (const c of this.clients.splice(0)) c.kill();
    for (const o of this.others.splice(0)) o.stop();
    for (const d of this.devices.splice(0)) {
      try { d.proc.kill('SIGKILL'); } catch { /* gone */ }
    }
    for (const ns of this.namespaces.splice(0).reverse()) {
      const pids = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' }).stdout || '';
      for (const pid of pids.split(/\s+/).filter(Boolean)) {
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
      }
      spawnSync('ip', ['netns', 'del', ns]);
    }
  }
}

// Builds a LAN with one client host and `devices` device hosts; `prefix`
// names its namespaces (unique per run unless given).
function createLan({ devices, prefix } = {}) {
  const why = unavailable();
  if (why) throw new Error(why);
  if (!Number.isInteger(devices) || devices < 1 || devices + 1 > MAX_HOSTS) {
    throw new RangeError(`devices: 1 to ${MAX_HOSTS - 1}`);
  }
  removeOrphans();
  hookSignals();
  prefix = prefix || `tl${process.pid.toString(36)}x${crypto.randomBytes(3).toString('hex')}`;
  const hosts = [];
  for (let i = 0; i <= devices; i++) hosts.push({ ns: `${prefix}-h${i}`, address: `${SUBNET}.0.${i + 1}` });
  const lan = new Lan(prefix, hosts);
  open.add(lan);
  try {
    ip(['netns', 'add', lan.switchNs]);
    lan.namespaces.push(lan.switchNs);
    for (const h of hosts) {
      ip(['netns', 'add', h.ns]);
      lan.namespaces.push(h.ns);
    }
    // The bridge floods link-local multicast to every port: no snooping to learn first.
    const sw = ['link set lo up', 'link add br0 type bridge mcast_snooping 0 stp_state 0 forward_delay 0',
      'link set br0 up'];
    hosts.forEach((h, i) => {
      sw.push(`link add p${i} type veth peer name eth0 netns ${h.ns}`);
      sw.push(`link set p${i} master br0 up`);
    });
    ipBatch(sw, lan.switchNs);
    for (const h of hosts) {
      ipBatch(['link set lo up', `addr add ${h.address}/16 dev eth0`, 'link set eth0 up',
        'route add 224.0.0.0/4 dev eth0'], h.ns);
    }
  } catch (e) {
    lan.closeSync();
    throw e;
  }
  return lan;
}

// The client: a node process in its namespace that runs the functions it is
// sent, with the addon and the helpers in scope, and sends back their results.
class LanClient {
  static start(ns) {
    const script = path.join(__dirname, 'lan-client.js');
    const proc = spawn('ip', ['netns', 'exec', ns, process.execPath, script],
      { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    const c = new LanClient(proc);
    return new Promise((resolve, reject) => {
      proc.once('message', (m) => (m && m.ready ? resolve(c) : reject(new Error('client did not start'))));
      proc.once('exit', (code) => reject(new Error(`client exited (${code}) before it was ready`)));
    });
  }

  constructor(proc) {
    this.proc = proc;
    this.pending = new Map();
    this.next = 1;
    proc.on('message', (m) => {
      const p = m && this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if (m.error) p.reject(Object.assign(new Error(m.error.message), { code: m.error.code, remote: m.error.stack }));
      else p.resolve(m.value);
    });
    proc.on('exit', () => {
      for (const p of this.pending.values()) p.reject(new Error('client exited'));
      this.pending.clear();
    });
  }

  // Runs `fn({ tandem, helpers }, arg)` in the client; resolves with its (JSON) result.
  run(fn, arg) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.proc.send({ id, source: fn.toString(), arg });
    });
  }

  // Makes `fn` available to later functions as scope[name].
  define(name, fn) {
    return this.run((scope, a) => {
      // eslint-disable-next-line no-new-func
      scope[a.name] = new Function(`return (${a.source});`)();
    }, { name, source: fn.toString() });
  }

  async close() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    const exited = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.disconnect();
    const t = setTimeout(() => this.kill(), 5000);
    await exited;
    clearTimeout(t);
  }

  kill() {
    try { this.proc.kill('SIGKILL'); } catch { /* gone */ }
  }
}

module.exports = {
  createLan, unavailable, isRoot, hasNft,
  // For the other namespace-built networks (internet.js).
  LanClient, ip, ipBatch, removeOrphans, hookSignals, openNetworks: open,
};
