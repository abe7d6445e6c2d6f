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

test('the examples type-check (each @ts-expect-error line is refused)', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(__dirname, 'types', 'tsconfig.json')], {
    cwd: root,
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `tsc failed:\n${r.stdout}${r.stderr}`);
});

function declared(file) {
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const module = checker.getSymbolAtLocation(program.getSourceFile(file));
  return { checker, exports: checker.getExportsOfModule(module) };
}

// Exported functions and classes in declaration order (overloads once).
function declaredValues(file) {
  const { exports } = declared(file);
  const names = new Set(exports.filter((s) => s.flags & (ts.SymbolFlags.Function | ts.SymbolFlags.Class)).map((s) => s.name));
  const order = [];
  for (const statement of ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest).statements) {
    const name = statement.name && statement.name.text;
    if (names.has(name) && !order.includes(name)) order.push(name);
  }
  return order;
}

test('index.d.ts declares the nine runtime exports, in order, and nothing else of value', () => {
  const values = declaredValues(path.join(root, 'index.d.ts'));
  const addon = require('..');
  assert.deepEqual(values, Object.keys(addon));
  for (const name of values) assert.equal(typeof addon[name], 'function', name);
});

test('TandemConnection: declared members are the runtime prototype, accessors read-only', () => {
  const { checker, exports } = declared(path.join(root, 'index.d.ts'));
  const cls = exports.find((s) => s.name === 'TandemConnection');
  const instance = checker.getDeclaredTypeOfSymbol(cls);
  const members = checker.getPropertiesOfType(instance);
  const { TandemConnection } = require('..');
  const proto = Object.getOwnPropertyDescriptors(TandemConnection.prototype);
  delete proto.constructor;
  assert.deepEqual(members.map((m) => m.name).sort(), Object.keys(proto).sort());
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
    }
  }
  // The declared null cases: an object made with new has null accessors.
  const empty = new TandemConnection();
  for (const m of members.filter((x) => !(x.flags & ts.SymbolFlags.Method))) {
    assert.equal(empty[m.name], null, m.name);
    assert.match(checker.typeToString(checker.getTypeOfSymbol(m)), /\| null$/, `${m.name} is declared nullable`);
  }
});

test('helpers.d.ts declares what helpers.js exports', () => {
  const values = declaredValues(path.join(root, 'helpers.d.ts'));
  assert.deepEqual(values.sort(), Object.keys(require('../helpers.js')).sort());
});
