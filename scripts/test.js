'use strict';
// The whole test suite: the native tests (GoogleTest, through ctest) and the
// JavaScript tests (node:test), the latter inside a private network namespace,
// after the sanitizer stage (scripts/sanitize.js) and the emulated one
// (scripts/emulated.js).
const fs = require('node:fs');
const path = require('node:path');
const { inNamespace, runInNamespace } = require('./netns');

const { root, jobs, run } = require('./run');

function jsFiles() {
  const only = process.argv.slice(2);
  if (only.length) return only;
  const dir = path.join(root, 'test');
  return fs.readdirSync(dir)
    .filter((f) => f.endsWith('.test.js') || f.endsWith('.test.mjs'))
    .sort()
    .map((f) => path.join('test', f));
}

function jsSuite() {
  return run(process.execPath, ['--expose-gc', '--test', '--test-concurrency=1', '--test-timeout=120000', ...jsFiles()]);
}

if (inNamespace()) {
  process.exit(jsSuite());
}

const buildDir = path.join(root, 'build-test');
let status = 0;
if (!process.env.TANDEM_SKIP_NATIVE) {
  status = run('cmake', ['-S', root, '-B', buildDir, '-DTANDEM_TESTS=ON', '-DCMAKE_BUILD_TYPE=RelWithDebInfo']) ||
    run('cmake', ['--build', buildDir, '-j', jobs]) ||
    run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs]);
  if (status) console.error('native tests failed');
}
// The addon and the daemons that the JavaScript tests use.
let jsStatus = run(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile']);
// Sanitizer builds, fuzzing and the suite against them; TANDEM_SKIP_SANITIZERS=1 skips it.
if (!jsStatus && !process.env.TANDEM_SKIP_SANITIZERS) {
  status = run(process.execPath, [path.join(__dirname, 'sanitize.js'), ...process.argv.slice(2)]) || status;
}
// The ARM devices under qemu-user, driven by this machine's addon; TANDEM_SKIP_EMULATED=1
// skips it, and so does naming test files. Before the suite, whose summary closes the run.
if (!jsStatus && !process.env.TANDEM_SKIP_EMULATED && process.argv.length <= 2) {
  status = run(process.execPath, [path.join(__dirname, 'emulated.js')]) || status;
}
if (!jsStatus) jsStatus = runInNamespace([process.execPath, __filename, ...process.argv.slice(2)]);
process.exit(status || jsStatus);
