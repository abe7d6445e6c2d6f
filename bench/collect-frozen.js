'use strict';
// Event-loop delay while connections to a frozen device are garbage-collected.
// A collected TandemConnection is closed on the JavaScript thread; the close
// must not wait for a peer that does not answer. The device is stopped with
// SIGSTOP (its sockets stay open, it answers nothing), N connections to it are
// dropped and collected, and a 1 ms timer measures how long the event loop was
// held: the sum of every turn's lateness and the longest turn. Then the time
// the process needs to exit with the device still frozen.
// Target: <= 50 ms in all for 100 connections (<= 5 ms each).
// Usage: node bench/collect-frozen.js [--connections N]
const { spawn } = require('node:child_process');
const path = require('node:path');
const { mainInNamespace } = require('../scripts/netns');

const root = path.resolve(__dirname, '..');
const ADDRESS = '127.0.0.44';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const N = arg('--connections', 100);

// The measuring client, in a process of its own (with --expose-gc) so that
// its exit can be timed too.
const CLIENT = `
const tandem = require(process.argv[1]);
const n = Number(process.argv[3]);
(async () => {
  let connections = [];
  for (let i = 0; i < n; i++) connections.push(await tandem.connectToDirectCandidate(process.argv[2]));
  process.stdout.write('connected\\n');
  await new Promise((r) => process.stdin.once('data', r));  // the device is frozen now
  process.stdin.destroy();  // nothing but the library may hold the process from here
  // Lateness of a 1 ms timer: what the collections held the loop for.
  let total = 0, worst = 0, last = process.hrtime.bigint(), ticking = true;
  const tick = () => {
    const now = process.hrtime.bigint();
    const gap = Number(now - last) / 1e6;
    last = now;
    total += Math.max(0, gap - 1);
    worst = Math.max(worst, gap);
    if (ticking) setTimeout(tick, 1);
  };
  setTimeout(tick, 1);
  const collect = async () => {
    for (let i = 0; i < 4; i++) {
      global.gc();
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  await new Promise((r) => setTimeout(r, 50));
  // The same collections while the connections are still held: what gc() costs by itself.
  let start = total;
  await collect();
  const gcAlone = total - start;
  connections = null;
  start = total;
  worst = 0;
  await collect();
  ticking = false;
  process.stdout.write(JSON.stringify({ total: total - start - gcAlone, gcAlone, worst }) + '\\n');
  process.stdout.write('exiting\\n');
})().catch((e) => { process.stdout.write(JSON.stringify({ error: e.message }) + '\\n'); process.exit(1); });
`;

async function main() {
  const { startDevice } = require(path.join(root, 'test', 'helpers', 'processes'));
  const device = await startDevice(['--product-id', 'bench', '--device-id', 'frozen', '--no-mdns',
    '--listen', ADDRESS, '--max-connections', String(N + 10)]);
  const child = spawn(process.execPath, ['--expose-gc', '-e', CLIENT, root, ADDRESS, String(N)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const lines = [];
  let waiting = null;
  child.stdout.on('data', (d) => {
    out += d;
    let i;
    while ((i = out.indexOf('\n')) >= 0) {
      lines.push(out.slice(0, i));
      out = out.slice(i + 1);
      if (waiting) waiting();
    }
  });
  const line = () => new Promise((resolve) => {
    const take = () => { if (lines.length) { waiting = null; resolve(lines.shift()); } else waiting = take; };
    take();
  });
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  try {
    const first = await line();
    if (first !== 'connected') throw new Error(first);
    device.proc.kill('SIGSTOP');
    child.stdin.write('go\n');
    const result = JSON.parse(await line());
    if (result.error) throw new Error(result.error);
    await line();  // exiting
    const t0 = process.hrtime.bigint();
    const killer = setTimeout(() => child.kill('SIGKILL'), 30000);
    const code = await exited;
    clearTimeout(killer);
    const exitMs = Number(process.hrtime.bigint() - t0) / 1e6;
    console.log(`collect-frozen: ${N} connections to a SIGSTOPped device collected; node ${process.version}, ` +
      `${require('node:os').cpus().length} cpus`);
    console.log(`  event loop held: ${result.total.toFixed(1)} ms in all (${(result.total / N).toFixed(2)} ms each), ` +
      `longest turn ${result.worst.toFixed(1)} ms; target <= 50 ms in all`);
    console.log(`  (beyond ${result.gcAlone.toFixed(1)} ms that the same gc() calls held the loop while the connections were still held)`);
    console.log(`  process exit with the device still frozen: ${exitMs.toFixed(0)} ms (exit code ${code})`);
    console.log(result.total <= 50 ? '  within the target' : '  OVER the target');
  } finally {
    device.proc.kill('SIGCONT');
    child.kill('SIGKILL');
    await device.stop();
  }
}

mainInNamespace(main);
