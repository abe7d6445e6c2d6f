'use strict';
// The argument checks of the five connect functions: every TypeError they
// throw, synchronously, and the calls they accept, which return a promise.
// Accepted calls start a connect (a local one uses mDNS), so the file runs in
// a private network namespace, re-running itself there when needed. Accepted
// calls without a time limit only use a direct candidate on a loopback
// address where nothing listens, so that every attempt ends by itself.
const assert = require('node:assert/strict');
const test = require('node:test');
const { inNamespace } = require('../scripts/netns');
const { rerunInNamespace } = require('./helpers/namespace');

if (!inNamespace()) {
  test('argument tests, inside a private network namespace', () => {
    const r = rerunInNamespace(__filename, { dropEnv: ['TANDEM_RELAY'] });
    assert.ifError(r.error);
    assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  });
} else {
  const addon = require('../index.js');

  const DIRECT = 'Expected one argument as string for IP address (and optionally second argument as Number for timeout)';
  const LOCAL = 'Expected two arguments as string in order ProductId and DeviceId (and optionally third argument as Number for timeout)';
  const FOUND = 'Expected one argument as object with ProductId and DeviceId (and optionally second argument as Number for timeout)';
  const REMOTE = 'Expected four argumenta as strings in order ProductId, DeviceId, ServerConnectToken, ServerKey (and optionally additional argument as Number for timeout)';
  const AUTO = 'Expected four argumenta as string,string,string,string,bool in order ProductId, DeviceId, ServerConnectToken, ServerKey, remoteEnabled (and optionally additional argument as Number for timeout)';
  const REMOTE_REQUIRED = 'Product ID, Device ID, Server Connect Token and Server Key are required for remote connection';
  const FOUND_SHAPE = 'Expected an object with ProductId and DeviceId';

  const IP = '127.0.0.253'; // loopback, nothing listens on 5592 there
  const inherited = Object.create({ ProductId: 'p', DeviceId: 'd' });

  // [function, arguments, TypeError message or null for an accepted call]
  const cases = [
    ['connectToDirectCandidate', [], DIRECT],
    ['connectToDirectCandidate', [5], DIRECT],
    ['connectToDirectCandidate', [null], DIRECT],
    ['connectToDirectCandidate', [''], 'IP address cannot be empty'],
    ['connectToDirectCandidate', [IP], null],
    ['connectToDirectCandidate', [' ', 5], null], // a blank is an address as far as the check goes
    ['connectToDirectCandidate', [IP, null], null],
    ['connectToDirectCandidate', [IP, 0], null],
    ['connectToDirectCandidate', [IP, 2.9], null],
    ['connectToDirectCandidate', [IP, NaN], null],
    ['connectToDirectCandidate', [IP, undefined], DIRECT],
    ['connectToDirectCandidate', [IP, -1], DIRECT],
    ['connectToDirectCandidate', [IP, -0.5], null], // truncates to 0: no limit
    ['connectToDirectCandidate', [IP, 2 ** 32 - 1], DIRECT], // its low 32 bits are -1
    ['connectToDirectCandidate', [IP, '100'], DIRECT],
    ['connectToDirectCandidate', [IP, 5000, 'x'], null], // more than one extra: not looked at
    ['connectToDirectCandidate', [IP, -1, 'x'], null],
    ['connectToLocal', ['p'], LOCAL],
    ['connectToLocal', ['p', 5], LOCAL],
    ['connectToLocal', [['p'], 'd'], LOCAL],
    ['connectToLocal', ['', 'd'], 'ProductId and DeviceId cannot be empty'],
    ['connectToLocal', ['p', ''], 'ProductId and DeviceId cannot be empty'],
    ['connectToLocal', ['p', 'd', undefined], LOCAL],
    ['connectToLocal', ['p', 'd', -1], LOCAL],
    ['connectToLocal', ['p', 'd', {}], LOCAL],
    ['connectToLocal', ['p', 'd', 2.9], null],
    ['connectToLocal', ['p', 'd', 5], null],
    ['connectToFoundDevice', [], FOUND],
    ['connectToFoundDevice', [null], FOUND],
    ['connectToFoundDevice', ['p'], FOUND],
    ['connectToFoundDevice', [{ ProductId: 'p', DeviceId: 'd' }, undefined], FOUND],
    ['connectToFoundDevice', [[]], FOUND_SHAPE],
    ['connectToFoundDevice', [{ ProductId: 'p' }], FOUND_SHAPE],
    ['connectToFoundDevice', [{ DeviceId: 'd' }], FOUND_SHAPE],
    ['connectToFoundDevice', [{ ProductId: 'p', DeviceId: 5 }], 'Expected ProductId and DeviceId to be strings'],
    ['connectToFoundDevice', [{ ProductId: null, DeviceId: 'd' }], 'Expected ProductId and DeviceId to be strings'],
    ['connectToFoundDevice', [{ ProductId: '', DeviceId: 'd' }], 'Product ID and Device ID are required for local connection'],
    ['connectToFoundDevice', [inherited, 5], null],
    ['connectToFoundDevice', [{ DeviceId: 'd', ProductId: 'p', DeviceName: 'Kitchen' }, 5], null],
    ['connectToRemote', ['p', 'd', 't'], REMOTE],
    ['connectToRemote', ['p', 'd', 't', 5], REMOTE],
    ['connectToRemote', ['p', 'd', 't', 'k', undefined], REMOTE],
    ['connectToRemote', ['p', 'd', '', 'k'], REMOTE_REQUIRED],
    ['connectToRemote', ['', '', '', ''], REMOTE_REQUIRED],
    ['connectToRemote', ['p', 'd', 't', 'k', 5], null],
    ['connectAutoroute', ['p', 'd', 't', 'k'], AUTO],
    ['connectAutoroute', ['p', 'd', 't', 'k', 'true'], AUTO],
    ['connectAutoroute', ['p', 'd', 't', 'k', 1], AUTO],
    ['connectAutoroute', ['p', 'd', '', 'k', true], REMOTE_REQUIRED],
    ['connectAutoroute', ['p', 'd', 't', 'k', false, -1], AUTO],
    ['connectAutoroute', ['p', 'd', 't', 'k', false, 5], null],
    ['connectAutoroute', ['p', 'd', 't', 'k', true, 5], null],
  ];

  const show = (v) => (typeof v === 'string' ? JSON.stringify(v) : Array.isArray(v) ? '[...]' : String(v));

  test('connect functions: every argument error is a TypeError thrown at once; the rest return a promise', async () => {
    const started = [];
    for (const [name, args, message] of cases) {
      const label = `${name}(${args.map(show).join(', ')})`;
      if (message) {
        assert.throws(() => addon[name](...args),
          (e) => e instanceof TypeError && e.message === message, label);
      } else {
        const p = addon[name](...args);
        assert.ok(p instanceof Promise, label);
        started.push(p.then((c) => c.close(), (e) => {
          assert.ok(e instanceof Error && !(e instanceof TypeError), `${label}: ${e}`);
        }));
      }
    }
    await Promise.all(started);
  });
}
