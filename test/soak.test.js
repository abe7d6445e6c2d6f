'use strict';
// A short soak as a leak check on file descriptors: 100 cycles of connect,
// tunnel, bytes through and back, close must leave as many descriptors open
// as before them (give or take a few that the first connect opens lazily).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const test = require('node:test');
const { soak, FD_SLACK } = require('../bench/soak');

const openFds = () => fs.readdirSync('/proc/self/fd').length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('100 connect-tunnel-transfer-close cycles leak no file descriptor', { timeout: 120000 }, async (t) => {
  const before = openFds();
  const r = await soak({ cycles: 100, bytes: 32768, maxSeconds: 90, address: '127.0.0.171' });
  // The daemon's and the echo child's pipes close just after they exit.
  let after = openFds();
  for (let i = 0; i < 40 && after > before + FD_SLACK; i++) {
    await sleep(50);
    after = openFds();
  }
  t.diagnostic(`fds before ${before}, after ${after}; during: ${r.samples.map((s) => `${s.cycle}:${s.fds}`).join(' ')}`);
  assert.equal(r.cycles, 100, 'every cycle completed');
  assert.ok(r.fdGrowth <= FD_SLACK, `descriptors grew by ${r.fdGrowth} between cycle ${r.base.cycle} and ${r.last.cycle}`);
  assert.ok(after - before <= FD_SLACK, `${before} descriptors before, ${after} after`);
});
