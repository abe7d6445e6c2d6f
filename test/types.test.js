'use strict';
// The TypeScript declarations: they compile, they refuse what the addon refuses,
// and they declare exactly what the addon exports.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const test = require('node:test');
const fs = require('node:fs');
const ts = require('typescript');

const root = path.resolve(__dirname, '..');

test('the ES module example type-checks', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(__dirname, 'types', 'tsconfig.json')], {
    cwd: root,
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `tsc failed:\n${r.stdout}${r.stderr}`);
});

// Each case is a module of its own after PRELUDE; `error` is the TypeScript diagnostic it must
// give (the mistake does not compile), or null where it must compile cleanly.
const PRELUDE = `import * as tandem from 'tandem5-vorel';
import * as helpers from 'tandem5-vorel/helpers';
import type { Route, ScanEntry, TandemConnection } from 'tandem5-vorel';
declare const c: TandemConnection;
declare const maybe: number | undefined;
void helpers;
`;
const CASES = [
  // What a connect resolves with: strings and numbers, no null.
  ['accessors of a connected object', `const fp: string = c.deviceFingerprint; const cf: string = c.clientFingerprint;
    const port: number = c.tcpPort; const r: Route = c.route; void [fp, cf, port, r];`, null],
  ['a connect resolves with a TandemConnection', `const d: TandemConnection = await tandem.connectToDirectCandidate('127.0.0.1');
    const fp: string = d.deviceFingerprint; void fp;`, null],
  ['the time limit: none, a number or null', `await tandem.connectToLocal('p', 'd'); await tandem.connectToLocal('p', 'd', 2000);
    await tandem.connectToLocal('p', 'd', null); await tandem.connectToRemote('p', 'd', 't', 'k', 1000);
    await tandem.connectAutoroute('p', 'd', 't', 'k', false); await tandem.connectToDirectCandidate('::1', 0);`, null],
  ['a scan entry passes to connectToFoundDevice', `for (const e of Object.values(tandem.getScanResult())) {
    const name: string = e.DeviceName; await tandem.connectToFoundDevice(e, 5000); void name; }`, null],
  ['the methods, called as the addon takes them', `const a: Promise<number> = c.openTcpTunnel('http');
    const b: Promise<number> = c.openTcpTunnel('http', 8080); const d: Promise<void> = c.closeTcpTunnel();
    const e: Promise<void> = c.close(); void [a, b, d, e];`, null],
  ['instanceof narrows to a connection', `const x: unknown = c; if (x instanceof tandem.TandemConnection) { const r: Route = x.route; void r; }`, null],
  ['the other helpers', `const abort = new AbortController();
    const watcher = helpers.watchDevices({ intervalMs: 100, signal: abort.signal });
    watcher.on('up', (d: ScanEntry) => void d.DeviceId).on('name', (d: ScanEntry, previous: string) => void [d, previous]);
    const present: ScanEntry[] = watcher.devices; void present; watcher.stop();
    for await (const device of helpers.discover({ timeoutMs: 3000, signal: abort.signal })) {
      const pinned = await helpers.connectPinned(tandem.connectToFoundDevice, [device, 5000], 'ab'.repeat(32));
      const watch = helpers.watchRoute(pinned, { intervalMs: 500, onChange(route: Route | null, previous: Route | null) { void [route, previous]; } });
      const last: Route | null = await watch.done; watch.stop(); void last;
    }
    try { await helpers.connectPinned(tandem.connectToDirectCandidate, ['127.0.0.1'], 'ab'.repeat(32)); } catch (e) {
      if (e instanceof helpers.FingerprintMismatchError) { const actual: string | null = e.actual; void actual; } }`, null],
  ['helpers.connect: a DeviceConnection with typed events and streams', `const d = await helpers.connect({ address: '127.0.0.1' }, { timeoutMs: 5000, pin: 'ab'.repeat(32) });
    const fp: string = d.deviceFingerprint; d.on('close', (why) => { const w: 'closed' | 'ended' | 'error' = why; void w; });
    d.on('error', (e) => { const code: helpers.TandemErrorCode = e.code; void code; });
    const s = await d.openStream('http'); s.end('GET / HTTP/1.0\\r\\n\\r\\n'); void fp;
    await helpers.connect({ productId: 'p', deviceId: 'd', serverConnectToken: 't', serverKey: 'k', autoroute: true, remote: false });`, null],
  ['a device watcher is an EventEmitter', `import { once } from 'node:events';
    const w = helpers.watchDevices({}); const [first] = await once(w, 'up'); void first;
    await once(w, 'end'); w.removeAllListeners(); w.removeAllListeners('up'); const n: number = w.listenerCount('down'); void n;`, null],
  ['one error family: a switch on the code after instanceof TandemError', `const made = new helpers.TandemError('TANDEM_TIMED_OUT', 'x', { timeoutMs: 5 });
    try { await helpers.connect({ address: '127.0.0.1' }, { pin: 'ab'.repeat(32), signal: AbortSignal.timeout(300) }); } catch (e) {
      if (e instanceof helpers.TandemError) { switch (e.code) { case 'TANDEM_FINGERPRINT_MISMATCH': case 'ABORT_ERR': case 'TANDEM_TIMED_OUT': break; default: break; } }
      if (e instanceof helpers.FingerprintMismatchError) { const t: helpers.TandemError = e; void t; }
      if (e instanceof helpers.AbortError) { const code: 'ABORT_ERR' = e.code; const why: unknown = e.cause; void [code, why]; } }
    void made;`, null],
  ['a route as a value, and keeping the process alive or not', `const d = await helpers.connect({ address: '127.0.0.1' });
    const kind: helpers.RouteKind = d.routeKind; const again: helpers.DeviceConnection = d.unref().ref();
    await d.closeTunnel('http'); await d.closeTunnel(); void [kind, again];`, null],
  // The mistakes.
  ['an empty object\'s accessors are null', 'const fp: string = new tandem.TandemConnection().deviceFingerprint; void fp;', 2322],
  ['an empty object is not a connection', 'const d: TandemConnection = new tandem.TandemConnection(); void d;', 2322],
  ['the constructor takes no arguments', 'new tandem.TandemConnection(1);', 2554],
  ['a port given as a string', "void c.openTcpTunnel('http', '8080');", 2345],
  ['a service given as a number', 'void c.openTcpTunnel(80);', 2345],
  ['a port that may be undefined', "void c.openTcpTunnel('http', maybe);", 2345],
  ['closeTcpTunnel with an argument', 'void c.closeTcpTunnel(1);', 2554],
  ['close with an argument', 'void c.close(true);', 2554],
  ['accessors are read-only', 'c.tcpPort = 1;', 2540],
  ['a route text that does not exist', "if (c.route === 'direct') void 0;", 2367],
  ['an explicit undefined time limit', "await tandem.connectToLocal('p', 'd', undefined);", 2345],
  ['a time limit that may be undefined', "await tandem.connectToDirectCandidate('127.0.0.1', maybe);", 2345],
  ['a time limit given as a string', "await tandem.connectToLocal('p', 'd', '2000');", 2345],
  ['remoteEnabled given as a string', "await tandem.connectAutoroute('p', 'd', 't', 'k', 'true');", 2345],
  ['connectToRemote without the server key', "await tandem.connectToRemote('p', 'd', 't');", 2555],
  ['a found device without DeviceId', "await tandem.connectToFoundDevice({ ProductId: 'p' });", 2345],
  ['scan entries have no lower-case members', "void tandem.getScanResult()['d'].deviceId;", 2551],
  ['connectPinned with arguments that do not fit the connect function',
    "await helpers.connectPinned(tandem.connectToLocal, ['product'], 'ab'.repeat(32));", 2345],
  ['a device watcher event that does not exist', "helpers.watchDevices({}).on('gone', () => {});", 2345],
  ['helpers.connect with an address that is a number', 'await helpers.connect({ address: 1 });', 2322],
  ['helpers.connect to a product without a device', "await helpers.connect({ productId: 'p' });", 2345],
  ['a close listener that takes a number', "declare const d: helpers.DeviceConnection; d.on('close', (why: number) => void why);", 2345],
  ['TandemError takes a code and a message', "void new helpers.TandemError('something failed');", 2554],
  ['a code that is not in the union', "declare const e: helpers.TandemError; if (e.code === 'TANDEM_NOPE') void 0;", 2367],
  ['a route kind that does not exist', "declare const d: helpers.DeviceConnection; if (d.routeKind === 'p2p') void 0;", 2367],
  ['an export that does not exist', "import { connect as nothing } from 'tandem5-vorel'; void nothing;", 2305],
];

test('type tests: what the addon accepts compiles, each mistake does not', () => {
  const dir = path.join(__dirname, 'types');
  const files = new Map(CASES.map(([, code], i) => [path.join(dir, `case-${i}.mts`), `${PRELUDE}${code}\nexport {};\n`]));
  const options = { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.Node16, moduleResolution: ts.ModuleResolutionKind.Node16,
    strict: true, noEmit: true, types: ['node'] };
  const host = ts.createCompilerHost(options);
  const { getSourceFile, fileExists, readFile } = host;
  host.getSourceFile = (f, v, ...rest) => (files.has(f) ? ts.createSourceFile(f, files.get(f), v) : getSourceFile(f, v, ...rest));
  host.fileExists = (f) => files.has(f) || fileExists(f);
  host.readFile = (f) => (files.has(f) ? files.get(f) : readFile(f));
  const program = ts.createProgram([...files.keys()], options, host);
  const wrong = [];
  CASES.forEach(([name, , error], i) => {
    const diagnostics = ts.getPreEmitDiagnostics(program, program.getSourceFile(path.join(dir, `case-${i}.mts`)));
    const codes = diagnostics.map((d) => d.code);
    const text = diagnostics.map((d) => `TS${d.code} ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}`).join('; ');
    if (error === null ? codes.length !== 0 : !codes.includes(error)) {
      wrong.push(`${name}: expected ${error === null ? 'no error' : `TS${error}`}, got ${text || 'no error'}`);
    }
  });
  assert.deepEqual(wrong, []);
});

function declared(file) {
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const module = checker.getSymbolAtLocation(program.getSourceFile(file));
  return { checker, exports: checker.getExportsOfModule(module) };
}

// Exported values (functions, classes, constants) in declaration order (overloads once).
function declaredValues(file) {
  const { exports } = declared(file);
  const names = new Set(exports.filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name));
  const order = [];
  for (const statement of ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest).statements) {
    const declaredNames = ts.isVariableStatement(statement)
      ? statement.declarationList.declarations.map((d) => d.name.text)
      : [statement.name && statement.name.text];
    for (const name of declaredNames) if (names.has(name) && !order.includes(name)) order.push(name);
  }
  return order;
}

test('index.d.ts declares the nine runtime exports, in order, and nothing else of value', () => {
  const values = declaredValues(path.join(root, 'index.d.ts'));
  const addon = require('..');
  assert.deepEqual(values, Object.keys(addon));
  for (const name of values) assert.equal(typeof addon[name], 'function', name);
});

test('TandemConnection: declared members are the runtime prototype, accessors read-only; an empty object\'s are null', () => {
  const { checker, exports } = declared(path.join(root, 'index.d.ts'));
  const typeOf = (name) => checker.getDeclaredTypeOfSymbol(exports.find((s) => s.name === name));
  const members = checker.getPropertiesOfType(typeOf('TandemConnection'));
  const { TandemConnection } = require('..');
  const proto = Object.getOwnPropertyDescriptors(TandemConnection.prototype);
  delete proto.constructor;
  assert.deepEqual(members.map((m) => m.name).sort(), Object.keys(proto).sort());
  const empty = new TandemConnection();
  const emptyMembers = new Map(checker.getPropertiesOfType(typeOf('EmptyTandemConnection')).map((m) => [m.name, m]));
  assert.deepEqual([...emptyMembers.keys()].sort(), Object.keys(proto).sort());
  for (const m of members) {
    const d = proto[m.name];
    const isMethod = Boolean(m.flags & ts.SymbolFlags.Method);
    if (isMethod) {
      assert.equal(typeof d.value, 'function', `${m.name} is a method at run time`);
    } else {
      const modifiers = ts.getCombinedModifierFlags(m.valueDeclaration);
      assert.ok(modifiers & ts.ModifierFlags.Readonly, `${m.name} is declared readonly`);
      assert.equal(typeof d.get, 'function', `${m.name} has a getter at run time`);
      assert.equal(d.set, undefined, `${m.name} has no setter at run time`);
      assert.doesNotMatch(checker.typeToString(checker.getTypeOfSymbol(m)), /null/, `${m.name} of a connection is not null`);
      assert.equal(empty[m.name], null, m.name);
      assert.equal(checker.typeToString(checker.getTypeOfSymbol(emptyMembers.get(m.name))), 'null', `${m.name} of an empty object`);
    }
  }
});

test('helpers.d.ts declares what helpers.js exports', () => {
  const values = declaredValues(path.join(root, 'helpers.d.ts'));
  assert.deepEqual(values.sort(), Object.keys(require('../helpers.js')).sort());
});
