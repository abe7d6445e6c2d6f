'use strict';
// Bad input through the whole public surface, one table: types the checks do
// not expect (symbols, BigInts, functions, proxies, throwing getters), wrong
// receivers, huge strings, embedded NULs, lone surrogates, time limits and
// ports at the edges of their 32-bit conversions. Every row must end in what
// the README documents (a TypeError, null, a promise that settles), never in
// a crash. The argument checks themselves are in arguments.test.js.
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { inNamespace } = require('../scripts/netns');
const { startDevice } = require('./helpers/processes');

const tandem = require(path.resolve(__dirname, '..'));
const { TandemConnection } = tandem;

const DIRECT = 'Expected one argument as string for IP address (and optionally second argument as Number for timeout)';
const LOCAL = 'Expected two arguments as string in order ProductId and DeviceId (and optionally third argument as Number for timeout)';
const FOUND = 'Expected one argument as object with ProductId and DeviceId (and optionally second argument as Number for timeout)';
const REMOTE = 'Expected four argumenta as strings in order ProductId, DeviceId, ServerConnectToken, ServerKey (and optionally additional argument as Number for timeout)';
const AUTO = 'Expected four argumenta as string,string,string,string,bool in order ProductId, DeviceId, ServerConnectToken, ServerKey, remoteEnabled (and optionally additional argument as Number for timeout)';
const FOUND_STRINGS = 'Expected ProductId and DeviceId to be strings';

const NOWHERE = '127.0.0.252'; // loopback, nothing listens on 5592 there
const DEVICE = '127.0.0.175';
const MiB = 1 << 20;
const HUGE = 'x'.repeat(MiB);
const LONE = '\uD800';
const sym = Symbol('s');
const throwing = { get ProductId() { throw new Error('getter boom'); }, DeviceId: 'd' };
const trap = new Proxy({}, { get() { throw new Error('proxy boom'); }, has() { throw new Error('proxy boom'); } });

// Outcomes: { type: msg } a TypeError with that message; 'throws' any Error
// thrown at once (an exception from user code passed on); 'rejects' a
// promise rejected with an Error that is not a TypeError; 'settles' a promise
// that resolves (closed again) or rejects with such an Error; 'null'.
const t = (msg) => ({ type: msg });

const connectCases = [
  ['connectToDirectCandidate', [sym], t(DIRECT)],
  ['connectToDirectCandidate', [NOWHERE, 5n], t(DIRECT)],
  ['connectToDirectCandidate', [NOWHERE, sym], t(DIRECT)],
  ['connectToDirectCandidate', [() => NOWHERE], t(DIRECT)],
  ['connectToDirectCandidate', [new String(NOWHERE)], t(DIRECT)],
  ['connectToDirectCandidate', [NOWHERE, new Number(5)], t(DIRECT)],
  // Time limits go through a 32-bit conversion: these wrap to 0 (no limit) or a small one.
  ['connectToDirectCandidate', [NOWHERE, Infinity], 'rejects'],
  ['connectToDirectCandidate', [NOWHERE, -Infinity], 'rejects'],
  ['connectToDirectCandidate', [NOWHERE, 2 ** 32], 'rejects'],
  ['connectToDirectCandidate', [NOWHERE, 2 ** 32 + 5], 'rejects'],
  ['connectToDirectCandidate', [NOWHERE, 2 ** 31], t(DIRECT)], // wraps to -2^31
  ['connectToDirectCandidate', [NOWHERE, Number.MIN_VALUE], 'rejects'],
  ['connectToDirectCandidate', [NOWHERE, 5000, ...Array(10000).fill(sym)], 'rejects'],
  ['connectToDirectCandidate', [HUGE, 5000], 'rejects'],
  ['connectToDirectCandidate', ['\u0000', 5000], 'rejects'],
  ['connectToDirectCandidate', [`${NOWHERE}\u0000junk`, 5000], 'rejects'],
  ['connectToDirectCandidate', [LONE, 5000], 'rejects'],
  ['connectToDirectCandidate', ['256.1.1.1', 5000], 'rejects'],
  ['connectToDirectCandidate', ['::1', 5000], 'rejects'],
  ['connectToDirectCandidate', ['localhost:5592', 5000], 'rejects'],
  ['connectToLocal', [sym, 'd'], t(LOCAL)],
  ['connectToLocal', ['p', 'd', 5n], t(LOCAL)],
  ['connectToLocal', [HUGE, HUGE, 300], 'rejects'],
  ['connectToLocal', ['p\u0000q', 'd\u0000e', 300], 'rejects'],
  ['connectToLocal', [LONE, `${LONE}\uDFFF\uDC00`, 300], 'rejects'],
  ['connectToFoundDevice', [sym], t(FOUND)],
  ['connectToFoundDevice', [() => {}], t(FOUND)],
  ['connectToFoundDevice', [{ ProductId: 'p', DeviceId: 'd' }, 5n], t(FOUND)],
  ['connectToFoundDevice', [{ ProductId: sym, DeviceId: 'd' }], t(FOUND_STRINGS)],
  ['connectToFoundDevice', [{ ProductId: new String('p'), DeviceId: 'd' }], t(FOUND_STRINGS)],
  ['connectToFoundDevice', [throwing], 'throws'],
  ['connectToFoundDevice', [trap], 'throws'],
  ['connectToFoundDevice', [{ ProductId: HUGE, DeviceId: HUGE }, 300], 'rejects'],
  ['connectToFoundDevice', [{ ProductId: LONE, DeviceId: '\u0000' }, 300], 'rejects'],
  ['connectToRemote', ['p', 'd', sym, 'k'], t(REMOTE)],
  ['connectToRemote', ['p', 'd', 't', 'k', 5n], t(REMOTE)],
  ['connectToRemote', [HUGE, HUGE, HUGE, HUGE, 5000], 'rejects'],
  ['connectToRemote', ['p\u0000', 'd', `t${LONE}`, 'k\u0000k', 5000], 'rejects'],
  ['connectAutoroute', ['p', 'd', 't', 'k', new Boolean(true)], t(AUTO)],
  ['connectAutoroute', ['p', 'd', 't', 'k', sym], t(AUTO)],
  ['connectAutoroute', ['p', 'd', 't', 'k', false, 5n], t(AUTO)],
  ['connectAutoroute', [HUGE, HUGE, HUGE, HUGE, true, 300], 'rejects'],
  ['connectAutoroute', [LONE, '\u0000', LONE, '\u0000', false, 300], 'rejects'],
];

const show = (v) => {
  if (typeof v === 'string') return v.length > 40 ? `<${v.length} chars>` : JSON.stringify(v);
  if (typeof v === 'symbol' || typeof v === 'bigint') return `${String(v)}${typeof v === 'bigint' ? 'n' : ''}`;
  if (typeof v === 'function') return 'fn';
  if (v && typeof v === 'object') return '{...}';
  return String(v);
};
const label = (name, args) => `${name}(${args.slice(0, 6).map(show).join(', ')}${args.length > 6 ? `, …${args.length - 6} more` : ''})`;

function isLibraryError(e) {
  return e instanceof Error && !(e instanceof TypeError);
}

// Checks one call against its outcome; resolves once any promise settled.
async function expectOutcome(what, call, outcome) {
  if (outcome && outcome.type) {
    assert.throws(call, (e) => e instanceof TypeError && e.message === outcome.type, what);
    return;
  }
  if (outcome === 'throws') {
    assert.throws(call, (e) => e instanceof Error, what);
    return;
  }
  const r = call();
  if (outcome === 'null') {
    assert.equal(r, null, what);
    return;
  }
  assert.ok(r instanceof Promise, `${what}: not a promise`);
  let value;
  let error;
  try {
    value = await r;
  } catch (e) {
    error = e;
  }
  if (outcome === 'rejects') {
    assert.ok(error, `${what}: resolved`);
    assert.ok(isLibraryError(error), `${what}: ${error}`);
  } else if (error) {
    assert.ok(isLibraryError(error), `${what}: ${error}`);
  }
  return value;
}

describe('bad input', () => {
  let savedRelay;
  before(() => {
    savedRelay = process.env.TANDEM_RELAY;
    delete process.env.TANDEM_RELAY;
  });
  after(() => {
    if (savedRelay !== undefined) process.env.TANDEM_RELAY = savedRelay;
  });

  test('connect functions', { skip: !inNamespace() && 'a local connect sends multicast: namespace only' }, async () => {
    for (const [name, args, outcome] of connectCases) {
      const value = await expectOutcome(label(name, args), () => tandem[name](...args), outcome);
      if (value instanceof TandemConnection) await value.close();
    }
  });

  test('scan functions ignore whatever they are given', { skip: !inNamespace() && 'a scan sends multicast: namespace only' }, () => {
    for (const args of [[sym], [5n, HUGE], [trap], [throwing, () => {}, LONE], Array(10000).fill(null)]) {
      assert.equal(tandem.startScan(...args), undefined);
      const result = tandem.getScanResult(...args);
      assert.equal(typeof result, 'object');
      assert.equal(tandem.stopScan(...args), undefined);
    }
  });

  test('the constructor, the accessors and the methods on objects that are not connections', async () => {
    const accessors = ['deviceFingerprint', 'clientFingerprint', 'tcpPort', 'route'];
    const methods = ['openTcpTunnel', 'closeTcpTunnel', 'close'];
    for (const args of [[undefined], [sym], [HUGE], Array(1000).fill(0)]) {
      assert.throws(() => new TandemConnection(...args),
        (e) => e instanceof TypeError && e.message === 'Napi_tandem_connection constructor requires NO arguments', `new (${args.length} args)`);
    }
    // Borrowed getters and methods on foreign receivers: a thrown Error, no crash.
    const proto = TandemConnection.prototype;
    for (const receiver of [{}, null, undefined, 5, Object.create(proto), new Proxy(new TandemConnection(), {})]) {
      for (const a of accessors) {
        const get = Object.getOwnPropertyDescriptor(proto, a).get;
        assert.throws(() => get.call(receiver), Error, `${a} on ${show(receiver)}`);
      }
      for (const m of methods) assert.throws(() => proto[m].call(receiver, 'svc'), Error, `${m} on ${show(receiver)}`);
    }
    // An empty object (made with new) with odd arguments.
    const empty = new TandemConnection();
    for (const [args, outcome] of [[[sym], 'null'], [['svc', 5n], 'null'], [[HUGE, 0], 'rejects'], [['svc', Infinity], 'rejects']]) {
      await expectOutcome(`empty.openTcpTunnel(${args.map(show).join(', ')})`, () => empty.openTcpTunnel(...args), outcome);
    }
    await expectOutcome('empty.close(sym)', () => empty.close(sym), 'null');
  });

  describe('methods of a real connection', () => {
    let device;
    let service;
    let connection;
    before(async () => {
      service = net.createServer((s) => { s.on('error', () => {}); s.end('hi'); });
      await new Promise((r) => service.listen(0, '127.0.0.1', r));
      device = await startDevice(['--product-id', 'bad', '--device-id', 'input', '--listen', DEVICE, '--no-mdns',
        '--service', `echo=127.0.0.1:${service.address().port}`]);
      connection = await tandem.connectToDirectCandidate(DEVICE, 10000);
    });
    after(async () => {
      if (connection) await connection.close();
      if (device) await device.stop();
      service.close();
    });

    test('arguments that do not fit give null; the rest settle; the connection keeps working', async () => {
      const cases = [
        [[], 'null'],
        [[sym], 'null'],
        [[5], 'null'],
        [[null], 'null'],
        [[{ toString: () => 'echo' }], 'null'],
        [[new String('echo')], 'null'],
        [['echo', '8080'], 'null'],
        [['echo', 5n], 'null'],
        [['echo', sym], 'null'],
        [['echo', null], 'null'],
        [['echo', new Number(0)], 'null'],
        [[HUGE], 'rejects'],
        [['ec\u0000ho'], 'rejects'],
        [[LONE], 'rejects'],
        [[''], 'rejects'],
        [['127.0.0.1:22'], 'rejects'],
        // Ports: 32 bits, then the low 16 (65536 and NaN are 0: a free port).
        [['echo', 65536], 'settles'],
        [['echo', NaN], 'settles'],
        [['echo', Infinity], 'settles'],
        [['echo', 2 ** 53], 'settles'],
        [['echo', -(2 ** 32)], 'settles'],
      ];
      for (const [args, outcome] of cases) {
        const what = `openTcpTunnel(${args.map(show).join(', ')})`;
        const port = await expectOutcome(what, () => connection.openTcpTunnel(...args), outcome);
        if (port !== undefined) {
          assert.ok(Number.isInteger(port) && port > 0 && port < 65536, `${what}: port ${port}`);
          assert.equal(connection.tcpPort, port, what);
        }
      }
      for (const m of ['closeTcpTunnel', 'close']) {
        for (const args of [[sym], [1], [undefined], Array(100).fill(HUGE)]) {
          assert.equal(connection[m](...args), null, `${m}(${args.length} args)`);
        }
      }
      // After all of it the connection still carries a tunnel.
      const port = await connection.openTcpTunnel('echo', 0);
      const got = await new Promise((resolve, reject) => {
        const s = net.connect({ host: '127.0.0.1', port });
        let d = '';
        s.on('data', (x) => { d += x; });
        s.on('end', () => resolve(d));
        s.on('error', reject);
      });
      assert.equal(got, 'hi');
      assert.notEqual(connection.route, 'not connected');
    });

    // The C interface reads up to the first NUL: passed on, "ec\0ho" would
    // open "ec", and "<device>\0x" would dial <device>.
    test('a NUL inside a name or an address is refused, and the text shows it whole', async () => {
      await assert.rejects(connection.openTcpTunnel('ec\u0000ho'),
        { message: 'Could not open a tunnel to the service ec\\0ho error: Invalid argument' });
      await assert.rejects(tandem.connectToDirectCandidate(`${DEVICE}\u0000x`, 5000), { message: 'Invalid argument' });
      await assert.rejects(tandem.connectToLocal('bad', 'input\u0000x', 5000), { message: 'Invalid argument' });
    });
  });
});
