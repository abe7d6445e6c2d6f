'use strict';
// The internet in namespaces, for remote connections that may go direct: a
// WAN (a bridge in a core namespace, which also routes to the firewalled
// homes' subnets), hosts straight on it ("public": a relay's host, a public
// device) and homes: a router namespace with a WAN leg on the bridge and a LAN
// leg, a veth to the one host behind it. Kinds of router (nftables):
//   cone       masquerade (Linux keeps the source port where it can)
//   symmetric  masquerade fully-random (a new port for every flow)
//   firewall   no NAT: the host has a WAN-routable address
// Every router forwards what its LAN sends and what belongs to it, and drops
// any other inbound packet silently, also one for its own stack (no reset, no
// ICMP), as RFC 5382 REQ-4 asks of a NAT; a flow the router has forgotten is
// not picked up again mid-stream, so flushing its conntrack table ends it.
// Addresses exist inside the namespaces only. Everything made is removed by
// close(), also when a step fails and when the process exits early. Needs root.
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const { ip, ipBatch, isRoot, hasNft, removeOrphans, hookSignals, openNetworks, LanClient } = require('./lan');

const WAN = '198.18';     // 198.18.0.0/16; the core is 198.18.0.1
const ROUTED = '198.19';  // 198.19.<n>.0/24: firewalled home n
const MAX_WAN = 4000;
const MAX_HOMES = 250;
const KINDS = { cone: 'masquerade', symmetric: 'masquerade fully-random', firewall: null };

// Why the internet cannot be built here, or null.
function unavailable() {
  if (!isRoot()) return 'builds network namespaces: run as root';
  const r = spawnSync('ip', ['-V'], { encoding: 'utf8' });
  if (r.error || r.status !== 0) return 'needs iproute2 (ip)';
  if (!hasNft()) return 'needs nftables (nft)';
  return null;
}

function inNs(ns, command, args, { input } = {}) {
  const r = spawnSync('ip', ['netns', 'exec', ns, command, ...args], { encoding: 'utf8', input });
  if (r.error || r.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} in ${ns}: ${r.error ? r.error.message : r.stderr.trim()}`);
  }
  return r.stdout;
}

// IPv6 off: its router solicitations and MLD reports would add to the counters.
const QUIET = ['net.ipv6.conf.all.disable_ipv6=1', 'net.ipv6.conf.default.disable_ipv6=1'];

function homeRules(kind, resetUnsolicited) {
  const reset = resetUnsolicited ? ['    iifname "wan0" meta l4proto tcp reject with tcp reset'] : [];
  return [
    'table inet tandem_home {',
    '  chain forward {',
    '    type filter hook forward priority filter; policy drop;',
    '    ct state established,related accept',
    '    ct state invalid drop',
    '    iifname "lan0" accept',
    ...reset,
    '  }',
    '  chain input {',
    '    type filter hook input priority filter; policy accept;',
    '    iifname "wan0" ct state established,related accept',
    ...reset,
    '    iifname "wan0" drop',
    '  }',
    ...(KINDS[kind] ? [
      '  chain postrouting {',
      '    type nat hook postrouting priority srcnat; policy accept;',
      `    oifname "wan0" ${KINDS[kind]}`,
      '  }',
    ] : []),
    '}',
  ].join('\n') + '\n';
}

function cutRules(address) {
  return [
    'table inet tandem_cut {',
    '  set peers { type ipv4_addr; }',
    '  chain forward { type filter hook forward priority filter - 10; policy accept; ip saddr @peers drop; ip daddr @peers drop; }',
    '  chain input { type filter hook input priority filter - 10; policy accept; ip saddr @peers drop; }',
    '  chain output { type filter hook output priority filter - 10; policy accept; ip daddr @peers drop; }',
    '}',
    `add element inet tandem_cut peers { ${address} }`,
  ].join('\n') + '\n';
}

class Internet {
  constructor(prefix) {
    this.prefix = prefix;
    this.coreNs = `${prefix}-wan`;
    this.gateway = `${WAN}.0.1`;
    this.namespaces = [];
    this.clients = [];
    this.wanLink = new Map();  // namespace -> its WAN-side interface
    this.names = new Set(['wan']);  // the core's
    this.nextWan = 2;
    this.homeCount = 0;
  }

  addNamespace(ns) {
    ip(['netns', 'add', ns]);
    this.namespaces.push(ns);
    inNs(ns, 'sysctl', ['-qw', ...QUIET]);
    ipBatch(['link set lo up'], ns);
  }

  // A leg `link` of `ns` on the bridge; its WAN address.
  attachWan(ns, link) {
    const k = this.nextWan++;
    if (k >= MAX_WAN) throw new RangeError(`at most ${MAX_WAN - 2} hosts and routers on the WAN`);
    const address = `${WAN}.${k >> 8}.${k & 255}`;
    ipBatch([`link add w${k} type veth peer name ${link} netns ${ns}`, `link set w${k} master br0 up`], this.coreNs);
    ipBatch([`addr add ${address}/16 dev ${link}`, `link set ${link} up`, `route add default via ${this.gateway}`], ns);
    this.wanLink.set(ns, link);
    return address;
  }

  claim(name) {
    if (typeof name !== 'string' || !/^[a-z0-9]{1,16}$/.test(name)) throw new TypeError(`name: 1 to 16 of a-z 0-9, not ${name}`);
    if (this.names.has(name)) throw new Error(`${name} is there already`);
    this.names.add(name);
  }

  // A host straight on the WAN: { ns, address }.
  addPublic(name) {
    this.claim(name);
    const ns = `${this.prefix}-${name}`;
    this.addNamespace(ns);
    return { ns, address: this.attachWan(ns, 'eth0') };
  }

  // A router of `kind` and the one host behind it:
  // { kind, router: { ns, wanAddress }, host: { ns, address } }.
  addHome(name, kind, { resetUnsolicited = false } = {}) {
    if (!Object.hasOwn(KINDS, kind)) throw new TypeError(`kind: one of ${Object.keys(KINDS).join(', ')}, not ${kind}`);
    if (this.homeCount >= MAX_HOMES) throw new RangeError(`at most ${MAX_HOMES} homes`);
    this.claim(name);
    const n = ++this.homeCount;
    const net = kind === 'firewall' ? `${ROUTED}.${n}` : `10.${n}.0`;
    const router = { ns: `${this.prefix}-${name}-r`, lanAddress: `${net}.1` };
    const host = { ns: `${this.prefix}-${name}-h`, address: `${net}.2` };
    this.addNamespace(router.ns);
    this.addNamespace(host.ns);
    router.wanAddress = this.attachWan(router.ns, 'wan0');
    ipBatch([`link add lan0 type veth peer name eth0 netns ${host.ns}`, `addr add ${router.lanAddress}/24 dev lan0`,
      'link set lan0 up'], router.ns);
    ipBatch([`addr add ${host.address}/24 dev eth0`, 'link set eth0 up', `route add default via ${router.lanAddress}`], host.ns);
    this.wanLink.set(host.ns, 'eth0');
    inNs(router.ns, 'nft', ['-f', '-'], { input: homeRules(kind, resetUnsolicited) });
    // tcp_loose 0: a flow whose entry is gone is not taken up again by its next segment.
    inNs(router.ns, 'sysctl', ['-qw', 'net.ipv4.ip_forward=1', 'net.ipv4.conf.all.send_redirects=0',
      'net.netfilter.nf_conntrack_tcp_loose=0']);
    if (kind === 'firewall') ipBatch([`route add ${net}.0/24 via ${router.wanAddress}`], this.coreNs);
    return { name, kind, resetUnsolicited, router, host };
  }

  // { rxBytes, txBytes } of the WAN-side interface of a host, a router or a home's router.
  counters(node) {
    const ns = typeof node === 'string' ? node : (node.router || node).ns;
    const link = this.wanLink.get(ns);
    if (!link) throw new Error(`not a host or router of this internet: ${ns}`);
    const [info] = JSON.parse(ip(['-n', ns, '-s', '-j', 'link', 'show', 'dev', link]));
    const stats = info.stats64 || info.stats;
    return { rxBytes: stats.rx.bytes, txBytes: stats.tx.bytes };
  }

  // Forgets every flow through the home's router: the established ones die there.
  flushConntrack(home) {
    const r = spawnSync('ip', ['netns', 'exec', home.router.ns, 'conntrack', '-F'], { encoding: 'utf8' });
    if (r.error && r.error.code === 'ENOENT') throw new Error('flushConntrack needs conntrack (Debian\'s package conntrack)');
    if (r.error || r.status !== 0) throw new Error(`conntrack -F: ${r.error ? r.error.message : r.stderr.trim()}`);
  }

  // The home's router drops all traffic to and from `address` (again and again for more).
  dropBetween(home, address) {
    if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(address)) throw new TypeError(`address: an IPv4 literal, not ${address}`);
    inNs(home.router.ns, 'nft', ['-f', '-'], { input: cutRules(address) });
  }

  // Lifts every dropBetween of the home.
  undrop(home) {
    inNs(home.router.ns, 'nft', ['-f', '-'], { input: 'table inet tandem_cut\ndelete table inet tandem_cut\n' });
  }

  // A node process with the addon on `host` (see lan.js's LanClient).
  async startClient(host) {
    const c = await LanClient.start(host.ns);
    this.clients.push(c);
    return c;
  }

  async close() {
    await Promise.all(this.clients.splice(0).map((c) => c.close()));
    this.closeSync();
  }

  // Kills what still runs in the namespaces and deletes them.
  closeSync() {
    openNetworks.delete(this);
    for (const c of this.clients.splice(0)) c.kill();
    for (const ns of this.namespaces.splice(0).reverse()) {
      const pids = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' }).stdout || '';
      for (const pid of pids.split(/\s+/).filter(Boolean)) {
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
      }
      spawnSync('ip', ['netns', 'del', ns]);
    }
  }
}

// An empty internet: the WAN and its core. `prefix` names its namespaces
// (unique per run unless given; the form lan.js clears when its run is gone).
function createInternet({ prefix } = {}) {
  const why = unavailable();
  if (why) throw new Error(why);
  removeOrphans();
  hookSignals();
  prefix = prefix || `tl${process.pid.toString(36)}x${crypto.randomBytes(3).toString('hex')}`;
  const internet = new Internet(prefix);
  openNetworks.add(internet);
  try {
    internet.addNamespace(internet.coreNs);
    // A fixed address: a bridge otherwise takes the lowest of its ports', so
    // a new host could change it under the neighbours' caches of the gateway.
    ipBatch(['link add br0 type bridge stp_state 0 forward_delay 0', 'link set br0 address 02:00:c6:12:00:01',
      `addr add ${internet.gateway}/16 dev br0`, 'link set br0 up'], internet.coreNs);
    inNs(internet.coreNs, 'sysctl', ['-qw', 'net.ipv4.ip_forward=1', 'net.ipv4.conf.all.send_redirects=0',
      'net.ipv4.conf.br0.send_redirects=0']);
  } catch (e) {
    internet.closeSync();
    throw e;
  }
  return internet;
}

module.exports = { createInternet, unavailable, KINDS: Object.keys(KINDS) };
