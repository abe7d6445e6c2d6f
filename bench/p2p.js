'use strict';
// Remote connections that go direct, on the internet in namespaces
// (test/helpers/internet.js, as root): a relay on the WAN, devices and
// clients behind cone, symmetric and firewall routers or on the WAN. In one
// run, for each pair of router kinds:
//  - of --connects connects, how many end direct, and how long after the
//    relayed connect resolved the route reads the direct text (p50, p90, max);
//    also behind cone routers that reset unsolicited SYNs (no target: there
//    the first SYN to arrive is answered with a reset);
//  - where punching cannot work (symmetric): the relayed connect with p2p on
//    against p2p off (TANDEM_P2P=0), median of --rounds each, and the ratio;
//  - after the move, a --mib MiB echo through the tunnel: the share of its
//    bytes that crossed the relay host's interface;
//  - the relay SIGKILLed after the move: the tunnel still carries bytes;
//  - the direct path dropped at a router: how long until the connection is
//    back on the relay, and whether a new stream works there.
// Usage (root): node bench/p2p.js [--connects 20] [--rounds 10] [--mib 64]
const { unavailable } = require('../test/helpers/internet');
const { P2pWorld, DIRECT, RELAYED } = require('../test/helpers/p2p-kit');
const { mainInNamespace } = require('../scripts/netns');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const CONNECTS = option('--connects', 20);
const ROUNDS = option('--rounds', 10);
const MIB = option('--mib', 64);

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { p50: at(0.5), p90: at(0.9), max: s[s.length - 1] };
}
const ms = (v) => `${v < 10 ? v.toFixed(1) : Math.round(v)} ms`;

async function main() {
  const why = unavailable();
  if (why) {
    console.log(`bench/p2p.js: skipped: the internet ${why}`);
    return;
  }
  const direct = [['cc', 'cone', 'cone'], ['cf', 'cone', 'firewall'], ['ff', 'firewall', 'firewall'],
    ['pc', 'public', 'cone'], ['rr', 'cone', 'cone', { resetUnsolicited: true }]];
  const blocked = [['ss', 'symmetric', 'symmetric'], ['sc', 'symmetric', 'cone']];
  const world = await P2pWorld.create([...direct, ...blocked].map(([n]) => n).concat(['bt', 'rk', 'fb']));
  try {
    console.log(`pairs that can go direct: ${CONNECTS} connects each (route polled every millisecond)`);
    for (const [name, client, device, how = {}] of direct) {
      const p = await world.pair(name, client, device, how);
      let ended = 0;
      const after = [];
      for (let i = 0; i < CONNECTS; i++) {
        const r = await p.connect({ settle: 3000, close: true });
        if (r.route === DIRECT) {
          ended++;
          after.push(r.routeMs);
        }
      }
      const s = after.length ? stats(after) : null;
      const resets = how.resetUnsolicited ? ' (routers that reset unsolicited SYNs)' : '';
      console.log(`  ${client} client, ${device} device${resets}: ${ended} of ${CONNECTS} direct` +
        (s ? `; direct ${ms(s.p50)} p50, ${ms(s.p90)} p90, ${ms(s.max)} max after the relayed connect` : ''));
    }

    console.log(`pairs that cannot: the relayed connect, p2p on against off, median of ${ROUNDS}`);
    for (const [name, client, device] of blocked) {
      const p = await world.pair(name, client, device);
      const on = [];
      const off = [];
      let stayed = 0;
      let echoed = true;
      for (let i = 0; i < ROUNDS; i++) {
        const a = await p.connect({ want: '-', settle: 0, close: true });
        const b = await p.connect({ want: '-', settle: 0, close: true, p2p: false });
        on.push(a.connectedMs);
        off.push(b.connectedMs);
      }
      const check = await p.connect({ want: '-', settle: 8000, bytes: 1 << 20, close: true });
      if (check.route === RELAYED) stayed++;
      echoed = check.echoed && check.echoed.same;
      const ratio = stats(on).p50 / Math.max(1, stats(off).p50);
      console.log(`  ${client} client, ${device} device: relayed connect ${ms(stats(on).p50)} with p2p, ` +
        `${ms(stats(off).p50)} without (${ratio.toFixed(2)}x); after 8 s: ${stayed ? 'still relayed' : 'direct'}, ` +
        `1 MiB through the tunnel ${echoed ? 'intact' : 'BROKEN'}`);
    }

    const bt = await world.pair('bt', 'cone', 'cone');
    const up = await bt.connect({ settle: 3000, bytes: 1 << 20 });
    const before = world.relayBytes();
    const t = await bt.echoAgain({ bytes: MIB << 20 });
    const onRelay = world.relayBytes() - before;
    const moved = 2 * (MIB << 20);
    console.log(`after the move (${up.route === DIRECT ? 'direct' : 'NOT direct'}): a ${MIB} MiB echo, ` +
      `${(moved / 1048576).toFixed(0)} MiB through the tunnel, put ${onRelay} bytes ` +
      `(${((100 * onRelay) / moved).toFixed(4)}%) on the relay host; ${t.echoed.same ? 'intact' : 'BROKEN'}`);

    const fb = await world.pair('fb', 'cone', 'cone');
    await fb.connect({ settle: 3000, bytes: 1 << 20 });
    world.internet.dropBetween(fb.clientHome, fb.deviceHome.router.wanAddress);
    const back = await fb.echoAgain({ want: RELAYED, settle: 15000, bytes: 1 << 20 });
    console.log(`the direct path dropped at the client's router: ${back.route === RELAYED ? 'back on the relay' : 'NOT back'} ` +
      `${ms(back.waitedMs)} later; a new stream there ${back.echoed.same ? 'works' : 'BROKEN'}`);

    const rk = await world.pair('rk', 'cone', 'cone');
    const rkUp = await rk.connect({ settle: 3000, bytes: 1 << 20 });
    await world.killRelay();
    const alive = await rk.echoAgain({ bytes: 16 << 20 });
    console.log(`the relay SIGKILLed after the move (${rkUp.route === DIRECT ? 'direct' : 'NOT direct'}): ` +
      `16 MiB through the tunnel afterwards ${alive.echoed.same ? 'intact' : 'BROKEN'}, route ` +
      `${alive.route === DIRECT ? 'direct' : alive.route}`);
  } finally {
    await world.close();
  }
}

mainInNamespace(main);
