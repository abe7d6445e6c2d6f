'use strict';
// Builds the libFuzzer targets (clang, -DTANDEM_FUZZ=ON) and runs each one for
// a bounded time on its seed corpus, after replaying the saved regressions.
// Exits non-zero when any target crashes, leaks, hangs or reports.
//
//   node fuzz/run.js [--seconds N] [--build-dir DIR] [--no-build] [target...]
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function parseArgs(argv) {
  const opts = { seconds: 8, buildDir: path.join(root, 'build-fuzz'), build: true, targets: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--seconds') opts.seconds = Number(argv[++i]);
    else if (a === '--build-dir') opts.buildDir = path.resolve(argv[++i]);
    else if (a === '--no-build') opts.build = false;
    else opts.targets.push(a);
  }
  return opts;
}

function targetsIn() {
  return fs.readdirSync(path.join(root, 'fuzz'))
    .filter((f) => f.endsWith('_fuzz.cc'))
    .map((f) => f.slice(0, -'_fuzz.cc'.length))
    .sort();
}

function runSync(cmd, args) {
  console.log(`$ ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error) throw r.error;
  return r.status === null ? 1 : r.status;
}

function build(buildDir, jobs) {
  return runSync('cmake', ['-S', root, '-B', buildDir, '-DTANDEM_FUZZ=ON', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only', '-DCMAKE_C_COMPILER=clang', '-DCMAKE_CXX_COMPILER=clang++']) ||
    runSync('cmake', ['--build', buildDir, '-j', String(jobs), '--target', 'tandem_fuzzers']);
}

function runOne(cmd, args, logFile) {
  return new Promise((resolve) => {
    const log = fs.openSync(logFile, 'w');
    const child = spawn(cmd, args, {
      cwd: root,
      stdio: ['ignore', log, log],
      env: {
        ...process.env,
        ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=0:symbolize=1',
        UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
      },
    });
    child.on('exit', (code, signal) => {
      fs.closeSync(log);
      resolve(code === null ? `signal ${signal}` : code);
    });
  });
}

// Each target: its regressions once, then a bounded run from its seeds.
async function fuzzTarget(name, opts) {
  const bin = path.join(opts.buildDir, 'fuzz', `${name}_fuzz`);
  const seeds = path.join(root, 'fuzz', 'corpus', name);
  const regressions = path.join(root, 'fuzz', 'regressions', name);
  const work = path.join(opts.buildDir, 'fuzz-work', name);
  const artifacts = path.join(opts.buildDir, 'fuzz-artifacts', name);
  fs.mkdirSync(work, { recursive: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const logs = path.join(opts.buildDir, 'fuzz-logs');
  fs.mkdirSync(logs, { recursive: true });
  const common = ['-timeout=10', '-rss_limit_mb=2048', '-malloc_limit_mb=1024', `-artifact_prefix=${artifacts}/`];

  if (fs.existsSync(regressions)) {
    const files = fs.readdirSync(regressions).map((f) => path.join(regressions, f));
    if (files.length) {
      const log = path.join(logs, `${name}.regressions.log`);
      const code = await runOne(bin, [...common, ...files], log);
      if (code !== 0) return { name, ok: false, why: `a saved regression fails (exit ${code})`, log };
    }
  }
  const log = path.join(logs, `${name}.log`);
  const code = await runOne(bin, [...common, `-max_total_time=${opts.seconds}`, '-print_final_stats=1', work, seeds], log);
  if (code !== 0) return { name, ok: false, why: `exit ${code}`, log };
  const stats = fs.readFileSync(log, 'utf8').match(/stat::number_of_executed_units:\s*(\d+)/);
  return { name, ok: true, runs: stats ? Number(stats[1]) : null, log };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const jobs = Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length);
  if (opts.build && build(opts.buildDir, jobs)) {
    console.error('fuzz: build failed');
    return 1;
  }
  const all = targetsIn();
  const targets = opts.targets.length ? opts.targets : all;
  for (const t of targets) {
    if (!all.includes(t)) {
      console.error(`fuzz: no target ${t} (have: ${all.join(', ')})`);
      return 2;
    }
  }
  const queue = [...targets];
  const results = [];
  async function worker() {
    while (queue.length) results.push(await fuzzTarget(queue.shift(), opts));
  }
  await Promise.all(Array.from({ length: Math.min(jobs, queue.length) }, worker));
  let failed = 0;
  for (const r of results.sort((a, b) => a.name.localeCompare(b.name))) {
    if (r.ok) {
      console.log(`fuzz ${r.name}: ok, ${r.runs ?? '?'} inputs in ${opts.seconds} s`);
    } else {
      failed++;
      console.error(`fuzz ${r.name}: FAILED (${r.why}); the log is ${r.log}:`);
      console.error(fs.readFileSync(r.log, 'utf8').split('\n').slice(-60).join('\n'));
    }
  }
  return failed ? 1 : 0;
}

if (require.main === module) {
  main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
}

module.exports = { main };
