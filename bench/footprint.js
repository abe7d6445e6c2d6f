'use strict';
// The device's footprint, for boards with little memory and flash:
//  1. stripped sizes of tandem-device, tandem-relay and the addon for each
//     target built here (build/ for x64; build-arm64/, build-armhf-device/ and
//     the static build-<arch>-static/ of scripts/cross-build.js, and a static
//     build-x64-static/ when there is one);
//  2. RSS and threads of an idle tandem-device with 0, 1 and 10 idle
//     connections from this machine's addon: native on x64 (against the targets
//     below), and under qemu-user for each ARM build, whose figures include the
//     emulator's own and are approximations only.
// Usage: node bench/footprint.js [--json]
// Runs outside a network namespace too: the device does not announce itself.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const { startDaemon, startDevice, bin } = require(path.join(root, 'test', 'helpers', 'processes'));
const { TARGETS, buildDir } = require(path.join(root, 'scripts', 'cross-build'));

const TARGET_START_KIB = 6 * 1024;
const TARGET_PER_CONNECTION_KIB = 32;
const COUNTS = [0, 1, 10];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)[1]);
  // RssFile: pages of the program and its libraries, which other processes share.
  return { rssKiB: field('VmRSS'), anonKiB: field('RssAnon'), fileKiB: field('RssFile'), threads: field('Threads') };
}

// cmake -S . -B build-x64-static -DTANDEM_DEVICE_ONLY=ON -DTANDEM_STATIC_DEVICE=ON
const X64_STATIC = path.join(root, 'build-x64-static', 'bin', 'tandem-device');
// The whole build of a target when there is one, else its device-only build.
const armBuild = (arch) => (fs.existsSync(buildDir(arch)) ? buildDir(arch) : buildDir(arch, { deviceOnly: true }));

// Each build that is there: [target, strip command, { name: file }].
function builds() {
  const found = [['x64', 'strip', {
    'tandem-device': bin('tandem-device'),
    'tandem-relay': path.join(root, 'build', 'bin', 'tandem-relay'),
    addon: path.join(root, 'build', 'Release', 'tandem5_vorel.node'),
  }], ['x64 static', 'strip', { 'tandem-device': X64_STATIC }]];
  for (const [arch, t] of Object.entries(TARGETS)) {
    const dir = armBuild(arch);
    found.push([arch, `${t.triple}-strip`, {
      'tandem-device': path.join(dir, 'bin', 'tandem-device'),
      'tandem-relay': path.join(dir, 'bin', 'tandem-relay'),
      addon: path.join(dir, 'src', 'tandem5_vorel.node'),
    }]);
    found.push([`${arch} static`, `${t.triple}-strip`, {
      'tandem-device': path.join(buildDir(arch, { staticDevice: true }), 'bin', 'tandem-device'),
    }]);
  }
  return found.map(([target, strip, files]) => [target, strip,
    Object.fromEntries(Object.entries(files).filter(([, f]) => fs.existsSync(f)))])
    .filter(([, , files]) => Object.keys(files).length);
}

function strippedSizes(tmp) {
  const rows = [];
  for (const [target, strip, files] of builds()) {
    const row = { target };
    for (const [name, file] of Object.entries(files)) {
      const copy = path.join(tmp, `${target.replace(' ', '-')}-${name}`);
      fs.copyFileSync(file, copy);
      execFileSync(strip, ['--strip-unneeded', copy]);
      row[name] = fs.statSync(copy).size;
    }
    rows.push(row);
  }
  return rows;
}

function onPath(command) {
  const dir = (process.env.PATH || '').split(':').find((d) => d && fs.existsSync(path.join(d, command)));
  return dir ? path.join(dir, command) : null;
}

// A device at `address` with 0, 1 and 10 idle connections: the native one,
// `file`, or `file` under `emulator`.
async function idle(tandem, label, address, tmp, { emulator, file } = {}) {
  const args = ['--product-id', 'fp-p', '--device-id', `fp-${label.split(' ')[0]}`, '--no-mdns', '--listen', address,
    '--key', path.join(tmp, `${label.split(' ')[0]}.key`)];
  let dev;
  if (emulator) dev = await startDaemon(onPath(emulator), [file, ...args], { timeoutMs: 30000 });
  else dev = file ? await startDaemon(file, args) : await startDevice(args);
  const open = [];
  const rows = [];
  try {
    for (const count of COUNTS) {
      while (open.length < count) open.push(await tandem.connectToDirectCandidate(address, 5592, 30000));
      // Keepalives and the first handshakes' allocations settle.
      await sleep(1500);
      rows.push({ connections: count, ...status(dev.proc.pid) });
    }
  } finally {
    for (const c of open) await c.close();
    await dev.stop();
  }
  const by = Object.fromEntries(rows.map((r) => [r.connections, r]));
  // The first connection also pays what is made once (TLS state, buffers): apart.
  return { label, rows, firstKiB: by[1].rssKiB - by[0].rssKiB, perConnectionKiB: (by[10].rssKiB - by[1].rssKiB) / 9 };
}

async function main() {
  const json = process.argv.includes('--json');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-footprint-'));
  try {
    const sizes = strippedSizes(tmp);
    const tandem = require(root);
    const devices = [];
    devices.push(await idle(tandem, 'x64', '127.0.0.180', tmp));
    if (fs.existsSync(X64_STATIC)) devices.push(await idle(tandem, 'x64 static', '127.0.0.179', tmp, { file: X64_STATIC }));
    let address = 181;
    for (const [arch, t] of Object.entries(TARGETS)) {
      const file = path.join(armBuild(arch), 'bin', 'tandem-device');
      if (!fs.existsSync(file) || !onPath(t.emulator)) continue;
      devices.push(await idle(tandem, `${arch} (${t.emulator})`, `127.0.0.${address++}`, tmp, { emulator: t.emulator, file }));
    }
    const x64 = devices[0];
    const verdict = {
      startKiB: x64.rows[0].rssKiB,
      startOk: x64.rows[0].rssKiB <= TARGET_START_KIB,
      perConnectionKiB: x64.perConnectionKiB,
      perConnectionOk: x64.perConnectionKiB <= TARGET_PER_CONNECTION_KIB,
    };
    if (json) {
      console.log(JSON.stringify({ sizes, devices, verdict }));
      return;
    }
    const mb = (n) => (n === undefined ? '-' : `${(n / 1e6).toFixed(2)} MB`);
    console.log('stripped sizes        tandem-device  tandem-relay  addon');
    for (const r of sizes) {
      console.log(`  ${r.target.padEnd(20)}${mb(r['tandem-device']).padStart(13)}${mb(r['tandem-relay']).padStart(14)}${mb(r.addon).padStart(9)}`);
    }
    console.log('idle device: RSS (threads) with 0 / 1 / 10 idle connections');
    for (const d of devices) {
      const cells = d.rows.map((r) => `${(r.rssKiB / 1024).toFixed(2)} MiB (${r.threads})`).join(' / ');
      console.log(`  ${d.label.padEnd(22)}${cells}; the first connection ${d.firstKiB} KiB, ` +
        `each of the next nine ${d.perConnectionKiB.toFixed(1)} KiB`);
    }
    const [start] = x64.rows;
    console.log(`  (x64 at start: ${start.fileKiB} KiB of the program and its libraries, ${start.anonKiB} KiB its own)`);
    console.log(`x64 target: at start ${(verdict.startKiB / 1024).toFixed(2)} MiB (<= ${TARGET_START_KIB / 1024} MiB: ` +
      `${verdict.startOk ? 'met' : 'NOT met'}), per idle connection ${verdict.perConnectionKiB.toFixed(1)} KiB ` +
      `(<= ${TARGET_PER_CONNECTION_KIB} KiB: ${verdict.perConnectionOk ? 'met' : 'NOT met'}); the ARM rows run under ` +
      'qemu-user, whose own memory and threads they include');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
