'use strict';
// Interoperation with an mDNS implementation not written here (the npm
// package multicast-dns): the scanner finds what it publishes, and
// tandem-device answers what it asks. Inside the private network namespace only.
const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, test, before, after, afterEach } = require('node:test');
const makeMdns = require('multicast-dns');
const { startDevice, bin, runToEnd } = require('./helpers/processes');
const { inNamespace } = require('../scripts/netns');

const tandem = require(path.resolve(__dirname, '..'));
const { sleep, waitFor } = require('./helpers/wait');

const skip = !inNamespace() && 'sends multicast: run inside the private network namespace (npm test)';
const TYPE = '_tandem._tcp.local';
const WAIT_MS = 10000;


const text = (data) => [].concat(data).map((b) => b.toString());

describe('multicast-dns publishes, the scanner finds', { skip }, () => {
  let mdns;
  const instance = `interop-pub.${TYPE}`;
  const host = 'interop-pub-host.local';
  const records = (ttl) => [
    { name: TYPE, type: 'PTR', ttl, data: instance },
    { name: instance, type: 'SRV', ttl, flush: true, data: { port: 5592, target: host } },
    { name: instance, type: 'TXT', ttl, flush: true,
      data: ['productid=interop-p', 'deviceid=interop-pub', 'device_name=Interop'] },
    { name: host, type: 'A', ttl, flush: true, data: '127.0.0.141' },
  ];

  before(() => new Promise((resolve) => {
    mdns = makeMdns();
    mdns.on('ready', resolve);
  }));
  after(() => new Promise((resolve) => mdns.destroy(resolve)));
  afterEach(() => tandem.stopScan());

  test('a service answered from multicast-dns is found, and its goodbye removes it', async () => {
    const [ptr, ...rest] = records(120);
    let asked = 0;
    const answer = (query) => {
      if (!query.questions.some((q) => q.name === TYPE && (q.type === 'PTR' || q.type === 'ANY'))) return;
      asked += 1;
      mdns.respond({ answers: [ptr], additionals: rest });
    };
    mdns.on('query', answer);
    try {
      tandem.startScan();
      const found = await waitFor(() => tandem.getScanResult()['interop-pub'], 'interop-pub');
      assert.ok(asked >= 1, 'the scanner asked');
      assert.deepEqual(found, { DeviceId: 'interop-pub', ProductId: 'interop-p', DeviceName: 'Interop' });
    } finally {
      mdns.removeListener('query', answer);
    }
    mdns.respond({ answers: records(0) });
    await waitFor(() => !('interop-pub' in tandem.getScanResult()), 'interop-pub to go');
  });

  test('an unsolicited announcement, its records in separate packets, is assembled', async () => {
    tandem.startScan();
    await sleep(200);  // the scanner's sockets are open
    const [ptr, srv, txt, a] = records(120);
    let followUps = 0;
    // Only the pointer is announced; the rest goes out when the scanner asks.
    const answer = (query) => {
      for (const q of query.questions) {
        if (q.name === instance && q.type === 'SRV') { followUps += 1; mdns.respond({ answers: [srv] }); }
        if (q.name === instance && q.type === 'TXT') { followUps += 1; mdns.respond({ answers: [txt] }); }
        if (q.name === host && q.type === 'A') { followUps += 1; mdns.respond({ answers: [a] }); }
      }
    };
    mdns.on('query', answer);
    try {
      mdns.respond({ answers: [ptr] });
      const found = await waitFor(() => tandem.getScanResult()['interop-pub'], 'interop-pub from separate packets');
      assert.equal(found.DeviceName, 'Interop');
      assert.ok(followUps >= 3, `asked for SRV, TXT and A (${followUps})`);
    } finally {
      mdns.removeListener('query', answer);
      mdns.respond({ answers: records(0) });
    }
  });
});

describe('multicast-dns asks, tandem-device answers', { skip }, () => {
  let mdns;
  let dev;
  const instance = `interop-dev.${TYPE}`;
  const host = 'interop-dev-tandem.local';

  // Sends `questions` and collects the responses that come within `ms`.
  function ask(questions, ms = 1500, knownAnswers = []) {
    return new Promise((resolve) => {
      const got = [];
      const onResponse = (res, rinfo) => got.push({ res, rinfo });
      mdns.on('response', onResponse);
      mdns.query({ questions, answers: knownAnswers });
      setTimeout(() => {
        mdns.removeListener('response', onResponse);
        resolve(got);
      }, ms);
    });
  }
  const recordsOf = (got) => got.flatMap(({ res }) => res.answers);
  // A record goes out at most once a second, so a question may have to be asked again.
  async function askUntil(questions, match, tries = 8) {
    for (let i = 0; i < tries; i += 1) {
      const hit = (await ask(questions)).find(({ res }) => res.answers.some(match));
      if (hit) return hit;
    }
    throw new Error(`no answer to ${JSON.stringify(questions)}`);
  }
  const isOurPtr = (r) => r.type === 'PTR' && r.data === instance;

  before(async () => {
    mdns = await new Promise((resolve) => {
      const m = makeMdns();
      m.on('ready', () => resolve(m));
    });
    dev = await startDevice(['--product-id', 'interop-p', '--device-id', 'interop-dev', '--listen', '127.0.0.142',
      '--txt', 'device_name=Hall', '--subtype', '_hall']);
    // Ready comes before it has probed for its names: wait until it answers.
    await askUntil([{ name: TYPE, type: 'PTR' }], isOurPtr);
  });
  after(async () => {
    if (dev) await dev.stop();
    await new Promise((resolve) => mdns.destroy(resolve));
  });

  test('a pointer query gets the pointer, with SRV, TXT and A as additionals', async () => {
    const { res, rinfo } = await askUntil([{ name: TYPE, type: 'PTR' }], isOurPtr);
    assert.equal(rinfo.port, 5353);
    assert.equal(res.questions.length, 0);
    assert.ok(res.flag_aa, 'authoritative');
    const ptr = res.answers.find((r) => r.type === 'PTR');
    assert.equal(ptr.name, TYPE);
    assert.equal(ptr.ttl, 4500);
    assert.equal(ptr.flush, false);
    const all = [...res.answers, ...res.additionals];
    const srv = all.find((r) => r.type === 'SRV');
    assert.deepEqual({ name: srv.name, port: srv.data.port, target: srv.data.target, ttl: srv.ttl, flush: srv.flush },
      { name: instance, port: 5592, target: host, ttl: 120, flush: true });
    const txt = all.find((r) => r.type === 'TXT');
    assert.deepEqual(text(txt.data), ['productid=interop-p', 'deviceid=interop-dev', 'device_name=Hall']);
    assert.equal(txt.flush, true);
    const a = all.find((r) => r.type === 'A');
    assert.deepEqual({ name: a.name, data: a.data, ttl: a.ttl }, { name: host, data: '127.0.0.142', ttl: 120 });
  });

  test('the subtype, the instance and the host are answered by name', async () => {
    await askUntil([{ name: `_hall._sub.${TYPE}`, type: 'PTR' }], isOurPtr);
    assert.equal(recordsOf(await ask([{ name: `_kitchen._sub.${TYPE}`, type: 'PTR' }], 800)).length, 0);
    await askUntil([{ name: instance, type: 'SRV' }], (r) => r.type === 'SRV' && r.data.port === 5592);
    await askUntil([{ name: host, type: 'A' }], (r) => r.type === 'A' && r.data === '127.0.0.142');
    await askUntil([{ name: '_services._dns-sd._udp.local', type: 'PTR' }], (r) => r.type === 'PTR' && r.data === TYPE);
  });

  test('a known answer keeps the pointer from being sent again', async () => {
    await sleep(1100);  // past the responder's once-a-second limit
    const known = [{ name: TYPE, type: 'PTR', ttl: 4500, data: instance }];
    const got = recordsOf(await ask([{ name: TYPE, type: 'PTR' }], 1200, known));
    assert.equal(got.some(isOurPtr), false);
    await sleep(1100);
    const halfGone = [{ name: TYPE, type: 'PTR', ttl: 100, data: instance }];
    const again = recordsOf(await ask([{ name: TYPE, type: 'PTR' }], 1200, halfGone));
    assert.ok(again.some(isOurPtr), 'a stale known answer does not suppress');

    // Known answers that come in a second packet after a truncated query count too.
    await sleep(1100);
    const got2 = [];
    const onResponse = (res) => got2.push(...res.answers);
    mdns.on('response', onResponse);
    mdns.query({ flags: 1 << 9, questions: [{ name: TYPE, type: 'PTR' }] });
    await sleep(50);
    mdns.query({ questions: [], answers: known });
    await sleep(1000);
    mdns.removeListener('response', onResponse);
    assert.equal(got2.some(isOurPtr), false);
  });

  test('a query from another port gets a unicast reply with its id and short TTLs', async () => {
    const legacy = makeMdns({ port: 0, multicast: false });
    try {
      await new Promise((resolve) => legacy.on('ready', resolve));
      const reply = await new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error('no unicast reply')), 3000);
        legacy.on('response', (res, rinfo) => { clearTimeout(t); resolve({ res, rinfo }); });
        legacy.query({ id: 4242, questions: [{ name: host, type: 'A' }] }, { address: '224.0.0.251', port: 5353 });
      });
      assert.equal(reply.res.id, 4242);
      assert.equal(reply.rinfo.port, 5353);
      assert.deepEqual(reply.res.questions.map((q) => q.name), [host]);
      const a = reply.res.answers.find((r) => r.type === 'A');
      assert.equal(a.data, '127.0.0.142');
      assert.ok(a.ttl <= 10, `ttl ${a.ttl}`);
      assert.equal(a.flush, false);
    } finally {
      await new Promise((resolve) => legacy.destroy(resolve));
    }
  });

  test('its goodbye withdraws every record with TTL 0', async () => {
    const got = [];
    const onResponse = (res) => got.push(...res.answers);
    mdns.on('response', onResponse);
    try {
      await dev.stop();
      dev = null;
      await waitFor(() => got.some((r) => r.ttl === 0), 'the goodbye', 3000);
    } finally {
      mdns.removeListener('response', onResponse);
    }
    const gone = got.filter((r) => r.ttl === 0).map((r) => `${r.name} ${r.type}`).sort();
    assert.deepEqual(gone, [
      `${host} A`, `${instance} SRV`, `${instance} TXT`, `${TYPE} PTR`,
      `_services._dns-sd._udp.local PTR`, `_hall._sub.${TYPE} PTR`,
    ].sort());
  });
});

test('tandem-device refuses a subtype without its leading underscore, which browsers would not find', async () => {
  for (const sub of ['hall', '_']) {
    const r = await runToEnd(bin('tandem-device'), ['--product-id', 'p', '--device-id', 'd', '--no-mdns', '--subtype', sub],
      { timeoutMs: 10000 });
    assert.notEqual(r.status, 0, sub);
    assert.match(r.stderr, /--subtype needs a name that starts with an underscore, e\.g\. _kitchen/);
  }
});
