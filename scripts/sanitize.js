'use strict';
// The sanitizer stage of `npm test` (skip it with TANDEM_SKIP_SANITIZERS=1):
//   asan  g++ AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan):
//         ctest with leak detection, then the JavaScript suite in a private
//         network namespace against the sanitized addon and daemons (node with
//         the runtime preloaded and leak detection off; the daemons with it on),
//         then a short soak.
//   tsan  clang ThreadSanitizer build of libtandem's own tests and the relay they
//         start (build-tsan), run in a private network namespace.
//   fuzz  the libFuzzer targets of fuzz/, a few seconds each (build-fuzz).
// Any sanitizer report fails the stage. TANDEM_SANITIZE_ONLY=asan,fuzz picks stages.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runInNamespace } = require('./netns');

const { root, jobs, run } = require('./run');

function output(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}

// A report anywhere stops that process at once; UBSan does not recover.
const ASAN_BASE = 'halt_on_error=1:abort_on_error=0:strict_init_order=1:check_initialization_order=1';
const UBSAN_BASE = 'halt_on_error=1:print_stacktrace=1';

// Files written under `dir` by log_path: one per process that reported.
function reportsIn(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => /^[a-z]+\.\d+$/.test(f))
    .map((f) => path.join(dir, f)).filter((f) => fs.statSync(f).size > 0);
}

function failOnReports(dir, what) {
  const found = reportsIn(dir);
  if (!found.length) return 0;
  console.error(`\n${what}: ${found.length} sanitizer report(s):`);
  const started = fs.existsSync(path.join(dir, 'daemons.txt')) ? fs.readFileSync(path.join(dir, 'daemons.txt'), 'utf8').split('\n') : [];
  for (const f of found) {
    const pid = f.split('.').pop();
    const daemon = started.find((l) => l.startsWith(`${pid} `));
    console.error(`--- ${f}${daemon ? ` (${daemon.slice(pid.length + 1)})` : ''}`);
    console.error(fs.readFileSync(f, 'utf8').split('\n').slice(0, 80).join('\n'));
  }
  return 1;
}

// The daemons run through small wrappers that turn leak detection on for them.
function writeDaemonWrappers(buildDir, reports) {
  const wrapDir = path.join(buildDir, 'sanitized-bin');
  fs.mkdirSync(wrapDir, { recursive: true });
  for (const name of ['tandem-device', 'tandem-relay']) {
    const real = path.join(buildDir, 'bin', name);
    const asan = `${ASAN_BASE}:detect_leaks=1:log_path=${path.join(reports, 'asan')}`;
    // Each start is noted, so that a report (named by pid) can be traced to its daemon.
    fs.writeFileSync(path.join(wrapDir, name),
      `#!/bin/sh\necho "$$ ${name} $*" >> '${path.join(reports, 'daemons.txt')}'\n` +
      `ASAN_OPTIONS='${asan}' exec '${real}' "$@"\n`,
      { mode: 0o755 });
  }
  return wrapDir;
}

function asanStage(files) {
  const buildDir = path.join(root, 'build-asan');
  const reports = path.join(buildDir, 'reports');
  fs.rmSync(reports, { recursive: true, force: true });
  fs.mkdirSync(reports, { recursive: true });
  // The addon is built in the same tree: the variables cmake-js would set on Linux.
  let status = run('cmake', ['-S', root, '-B', buildDir, '-DTANDEM_TESTS=ON', '-DTANDEM_SANITIZE=ON',
    '-DCMAKE_C_COMPILER=gcc', '-DCMAKE_CXX_COMPILER=g++', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    // g++ with both sanitizers takes 2.5 times as long at -O1 as at -O0, where they see just as much.
    '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1', '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1',
    '-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all', '-DCMAKE_C_FLAGS=-fno-sanitize-recover=all',
    '-DCMAKE_JS_VERSION=sanitize', `-DCMAKE_JS_INC=${path.join(root, 'node_modules', 'node-api-headers', 'include')}`]) ||
    run('cmake', ['--build', buildDir, '-j', jobs]);
  if (status) return status;

  const runtime = output('g++', ['-print-file-name=libasan.so']);
  if (!runtime || !fs.existsSync(runtime)) {
    console.error('asan: no libasan.so from g++');
    return 1;
  }
  const addon = path.join(buildDir, 'src', 'tandem5_vorel.node');
  const ubsan = `${UBSAN_BASE}:log_path=${path.join(reports, 'ubsan')}`;

  // Native tests: leaks count. The one that drives an addon from node needs the runtime preloaded.
  const nativeEnv = { ...process.env, ASAN_OPTIONS: `${ASAN_BASE}:detect_leaks=1`, UBSAN_OPTIONS: UBSAN_BASE };
  status = run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs, '-E', 'addon_js_against_fake'],
    { env: nativeEnv }) ||
    run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-R', 'addon_js_against_fake'],
      { env: { ...nativeEnv, LD_PRELOAD: runtime, ASAN_OPTIONS: `${ASAN_BASE}:detect_leaks=0` } });
  if (status) {
    console.error('asan: native tests failed');
    return status;
  }

  // The JavaScript suite and the soak, node with the runtime preloaded. Node
  // leaks at exit by design, so only the daemons look for leaks.
  const wrappers = writeDaemonWrappers(buildDir, reports);
  const jsEnv = {
    TANDEM_ADDON: addon,
    TANDEM_BIN_DIR: wrappers,
    ASAN_OPTIONS: `${ASAN_BASE}:detect_leaks=0:log_path=${path.join(reports, 'asan')}`,
    UBSAN_OPTIONS: ubsan,
  };
  const saved = { ...process.env };
  Object.assign(process.env, jsEnv);
  const preload = ['env', `LD_PRELOAD=${runtime}`, process.execPath];
  try {
    // The loader must take the sanitized build, or this stage tests nothing.
    status = runInNamespace([...preload, '-e',
      `require(${JSON.stringify(path.join(root, 'index.js'))});` +
      `if (!require.cache[${JSON.stringify(addon)}]) { console.error('the sanitized addon was not loaded'); process.exit(1); }`]);
    if (!status) status = runInNamespace([...preload, path.join(root, 'scripts', 'test.js'), ...files]);
    if (status) console.error('asan: the JavaScript suite failed');
    const soak = runInNamespace([...preload, path.join(root, 'bench', 'soak.js'), '--cycles', '100', '--fds-only']);
    if (soak) console.error('asan: the soak failed');
    status = status || soak;
  } finally {
    for (const k of Object.keys(jsEnv)) {
      if (k in saved) process.env[k] = saved[k];
      else delete process.env[k];
    }
  }
  return failOnReports(reports, 'asan') || status;
}

// Runs the test binary as `shards` gtest shards at once; resolves with the exit codes.
function runShards(argv, shards, outDir, env) {
  return Promise.all(Array.from({ length: shards }, (_, i) => new Promise((resolve) => {
    const out = fs.openSync(path.join(outDir, `shard${i}.out`), 'w');
    const child = spawn(argv[0], argv.slice(1), {
      stdio: ['ignore', out, out],
      env: { ...env, GTEST_TOTAL_SHARDS: String(shards), GTEST_SHARD_INDEX: String(i) },
    });
    child.on('error', () => { fs.closeSync(out); resolve(127); });
    child.on('exit', (code, signal) => { fs.closeSync(out); resolve(code === null ? `signal ${signal}` : code); });
  })));
}

async function tsanStage() {
  const buildDir = path.join(root, 'build-tsan');
  const flags = '-fsanitize=thread -fno-omit-frame-pointer -gline-tables-only -O1';
  const status = run('cmake', ['-S', root, '-B', buildDir, '-DTANDEM_TESTS=ON', '-DTANDEM_SANITIZE=OFF',
    '-DCMAKE_C_COMPILER=clang', '-DCMAKE_CXX_COMPILER=clang++', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    `-DCMAKE_CXX_FLAGS=${flags}`, `-DCMAKE_C_FLAGS=${flags}`, '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=',
    '-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread', '-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread']) ||
    run('cmake', ['--build', buildDir, '-j', jobs, '--target', 'libtandem_tests', 'tandem-relay']);
  if (status) return status;
  const bin = path.join(buildDir, 'test', 'native', 'libtandem_tests');
  const reports = path.join(buildDir, 'reports');
  const outDir = path.join(buildDir, 'shards');
  const env = {
    ...process.env,
    TSAN_OPTIONS: `halt_on_error=1:second_deadlock_stack=1:exitcode=66:log_path=${path.join(reports, 'tsan')}`,
  };
  const attempt = async (argv) => {
    for (const d of [reports, outDir]) {
      fs.rmSync(d, { recursive: true, force: true });
      fs.mkdirSync(d, { recursive: true });
    }
    console.log(`\n$ ${argv.join(' ')}  (${jobs} gtest shards)`);
    return runShards(argv, Number(jobs), outDir, env);
  };
  // In a private network namespace, so that the mDNS tests run too.
  const netns = [process.execPath, path.join(__dirname, 'netns.js')];
  let codes = await attempt([...netns, bin, '--gtest_brief=1']);
  const mappingTrouble = reportsIn(reports).some((f) => /unexpected memory mapping/.test(fs.readFileSync(f, 'utf8')));
  if (mappingTrouble) {
    // Older TSan runtimes cannot place their shadow under high ASLR entropy.
    console.log('tsan: again without address space randomisation');
    codes = await attempt([...netns, 'setarch', os.machine ? os.machine() : 'x86_64', '-R', bin, '--gtest_brief=1']);
  }
  for (const f of fs.readdirSync(outDir).sort()) {
    const lines = fs.readFileSync(path.join(outDir, f), 'utf8').trim().split('\n');
    console.log(`tsan ${f}: ${lines.slice(-2).join(' | ')}`);
    if (codes.some((c) => c !== 0)) console.log(lines.filter((l) => /FAILED|Failure/.test(l)).join('\n'));
  }
  const failed = codes.some((c) => c !== 0);
  if (failed) console.error(`tsan: libtandem tests failed (exit ${codes.join(', ')})`);
  return failOnReports(reports, 'tsan') || (failed ? 1 : 0);
}

function fuzzStage() {
  return run(process.execPath, [path.join(root, 'fuzz', 'run.js'), '--seconds', process.env.TANDEM_FUZZ_SECONDS || '8']);
}

const STAGES = { asan: asanStage, tsan: tsanStage, fuzz: fuzzStage };

async function main() {
  const only = (process.env.TANDEM_SANITIZE_ONLY || 'asan,tsan,fuzz').split(',').map((s) => s.trim()).filter(Boolean);
  const results = [];
  for (const name of only) {
    if (!STAGES[name]) {
      console.error(`sanitize: no stage ${name} (have: ${Object.keys(STAGES).join(', ')})`);
      return 2;
    }
    const t0 = Date.now();
    console.log(`\n== sanitizers: ${name}`);
    const code = await STAGES[name](process.argv.slice(2));
    results.push({ name, code, s: Math.round((Date.now() - t0) / 1000) });
  }
  for (const r of results) console.log(`sanitizers ${r.name}: ${r.code ? 'FAILED' : 'ok'} in ${r.s} s`);
  return results.some((r) => r.code) ? 1 : 0;
}

if (require.main === module) main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
