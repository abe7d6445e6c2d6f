'use strict';
// The internet in namespaces (test/helpers/internet.js) behaves as its routers
// say: outbound works through every kind, unsolicited inbound dies silently,
// a simultaneous open between observed addresses punches where the NAT keeps
// ports and not where it does not, and the counters see the bytes.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { describe, test, before, after } = require('node:test');
const { createInternet, unavailable } = require('./helpers/internet');
const { startDaemon, runToEnd } = require('./helpers/processes');

const why = unavailable();
const skip = why ? `the internet in namespaces ${why}` : false;
const PYTHON = '/usr/bin/python3';
const PORT = 7000;

// serve ADDR PORT: tells each peer the ip:port it sees it from, counts what
//   it sends until EOF, answers with the count.
// forward ADDR PORT TO_ADDR TO_PORT: relays each connection to TO, both ways.
// connect ADDR PORT BYTES TIMEOUT: one connection that sends BYTES, a JSON line
//   of what happened ({ error } on a failed connect).
// punch OBS_ADDR OBS_PORT NAME: connects to the observer, prints what it saw,
//   reads "ip port" from stdin and dials it from the same port (3 s at most),
//   then answers "ping N TIMEOUT" lines from stdin with a round trip to the peer.
const SCRIPT = String.raw`
import json, socket, sys, threading, time
def out(o):
    print(json.dumps(o), flush=True)
def sock():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    return s
def listen(addr, port, handle):
    s = sock(); s.bind((addr, int(port))); s.listen(64)
    out({'event': 'ready'})
    while True:
        c, peer = s.accept()
        threading.Thread(target=handle, args=(c, peer), daemon=True).start()
def serve(c, peer):
    c.sendall((json.dumps({'peer': '%s:%d' % peer}) + '\n').encode())
    n = 0
    while (b := c.recv(65536)):
        n += len(b)
    c.sendall((json.dumps({'bytes': n}) + '\n').encode()); c.close()
def pipe(a, b):
    while (d := a.recv(65536)):
        b.sendall(d)
    b.shutdown(socket.SHUT_WR)
def forward(to):
    def handle(c, peer):
        u = socket.create_connection(to)
        threading.Thread(target=pipe, args=(u, c), daemon=True).start()
        pipe(c, u)
    return handle
def connect(addr, port, size, timeout):
    s = sock(); s.settimeout(float(timeout))
    try:
        s.connect((addr, int(port)))
    except TimeoutError:
        return out({'error': 'timeout'})
    except OSError as e:
        return out({'error': 'refused' if isinstance(e, ConnectionRefusedError) else str(e)})
    f = s.makefile('rb')
    seen = json.loads(f.readline())
    left = int(size)
    while left > 0:
        left -= s.send(b'x' * min(left, 65536))
    s.shutdown(socket.SHUT_WR)
    out({'local': s.getsockname()[1], 'peer': seen['peer'], **json.loads(f.readline())})
def punch(oaddr, oport, name):
    o = sock(); o.bind(('0.0.0.0', 0)); o.connect((oaddr, int(oport)))
    port = o.getsockname()[1]
    out({'observed': json.loads(o.makefile('rb').readline())['peer'], 'port': port})
    paddr, pport = sys.stdin.readline().split()
    t0 = time.monotonic(); deadline = t0 + 3; tries = 0
    while True:
        tries += 1
        s = sock(); s.bind(('0.0.0.0', port)); s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            s.connect((paddr, int(pport))); break
        except ConnectionRefusedError:
            s.close()
            if time.monotonic() >= deadline:
                return out({'ok': False, 'error': 'refused', 'tries': tries})
            time.sleep(0.01)
        except OSError as e:
            return out({'ok': False, 'error': 'timeout' if isinstance(e, TimeoutError) else str(e), 'tries': tries})
    ms = round((time.monotonic() - t0) * 1000, 1)
    s.settimeout(None)
    s.sendall((name + '\n').encode())
    f = s.makefile('rb')
    got = f.readline().decode().strip()
    out({'ok': True, 'ms': ms, 'tries': tries, 'peer': '%s:%d' % s.getpeername(), 'got': got})
    pongs = {}
    cv = threading.Condition()
    def read():
        for line in f:
            kind, n = line.decode().split()
            if kind == 'ping':
                s.sendall(('pong %s\n' % n).encode())
            else:
                with cv:
                    pongs[n] = True; cv.notify_all()
    threading.Thread(target=read, daemon=True).start()
    for line in sys.stdin:
        _, n, timeout = line.split()
        s.sendall(('ping %s\n' % n).encode())
        with cv:
            ok = cv.wait_for(lambda: n in pongs, float(timeout) / 1000)
        out({'pong': ok})
mode, args = sys.argv[1], sys.argv[2:]
if mode == 'serve': listen(args[0], args[1], serve)
elif mode == 'forward': listen(args[0], args[1], forward((args[2], int(args[3]))))
elif mode == 'connect': connect(*args)
elif mode == 'punch': punch(*args)
`;

const serve = (node, port = PORT) => startDaemon(PYTHON, ['-c', SCRIPT, 'serve', node.address, port], { netns: node.ns });

// One connection from `from` to addr:port; its JSON line.
async function connect(from, addr, { port = PORT, bytes = 0, timeoutS = 1.5 } = {}) {
  const r = await runToEnd('ip', ['netns', 'exec', from.ns, PYTHON, '-c', SCRIPT, 'connect', addr, port, bytes, timeoutS],
    { timeoutMs: 30000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// A punching side on `host`: its lines one by one, and its stdin.
function puncher(host, observer, name) {
  const proc = spawn('ip', ['netns', 'exec', host.ns, PYTHON, '-c', SCRIPT, 'punch', observer.address, PORT, name],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  return {
    proc,
    async next() {
      const { value, done } = await lines.next();
      if (done) throw new Error(`${name} ended early`);
      return JSON.parse(value);
    },
    send(line) { proc.stdin.write(`${line}\n`); },
    end() { proc.kill('SIGKILL'); },
  };
}

// Both sides learn their observed addresses, then dial each other at once.
async function punchPair(a, b, observer) {
  const sides = [puncher(a, observer, 'a'), puncher(b, observer, 'b')];
  const [oa, ob] = await Promise.all(sides.map((s) => s.next()));
  const dial = (s, o) => s.send(o.observed.replace(':', ' '));
  dial(sides[0], ob);
  dial(sides[1], oa);
  const [ra, rb] = await Promise.all(sides.map((s) => s.next()));
  return { sides, observed: [oa, ob], results: [ra, rb] };
}

describe('the internet in namespaces', { skip }, () => {
  let net;
  const homes = {};
  let observer;
  let publicHost;
  const running = [];
  const node = (name) => (homes[name] ? homes[name].host : publicHost);

  before(async () => {
    net = createInternet();
    observer = net.addPublic('obs');
    publicHost = net.addPublic('pub');
    for (const [name, kind, opts] of [['c1', 'cone'], ['c2', 'cone'], ['s1', 'symmetric'], ['s2', 'symmetric'],
      ['f1', 'firewall'], ['f2', 'firewall'], ['rc', 'cone', { resetUnsolicited: true }],
      ['rf', 'firewall', { resetUnsolicited: true }]]) {
      homes[name] = net.addHome(name, kind, opts);
    }
    running.push(await serve(observer));
  });
  after(() => net && net.close());

  test('a host behind every kind of router reaches a public port; the observer sees the router\'s address', async () => {
    const rows = [
      { from: 'c1', seen: () => homes.c1.router.wanAddress, samePort: true },
      { from: 's1', seen: () => homes.s1.router.wanAddress },
      { from: 'f1', seen: () => homes.f1.host.address, samePort: true },
      { from: 'pub', seen: () => publicHost.address, samePort: true },
    ];
    await Promise.all(rows.map(async (row) => {
      const r = await connect(node(row.from), observer.address, { bytes: 1000 });
      assert.equal(r.bytes, 1000, `${row.from}: ${JSON.stringify(r)}`);
      const [address, port] = r.peer.split(':');
      assert.equal(address, row.seen(), row.from);
      // The cone keeps the port: what the punch relies on.
      if (row.samePort) assert.equal(Number(port), r.local, row.from);
    }));
  });

  test('a client process with the addon runs on a home\'s host and goes out through its router', async () => {
    const client = await net.startClient(homes.s1.host);
    const r = await client.run(({ tandem }, a) => new Promise((resolve, reject) => {
      const s = process.mainModule.require('node:net').connect(a.port, a.address);
      s.once('error', reject);
      s.once('data', (d) => {
        s.destroy();
        resolve({ seen: JSON.parse(String(d).split('\n')[0]).peer, addon: typeof tandem.connectToRemote });
      });
    }), { address: observer.address, port: PORT });
    assert.equal(r.addon, 'function');
    assert.equal(r.seen.split(':')[0], homes.s1.router.wanAddress);
  });

  test('unsolicited inbound connects die silently at every router, or are reset where the router is told to', async () => {
    for (const name of Object.keys(homes)) running.push(await serve(homes[name].host));
    const rows = [
      { home: 'c1', to: 'router', want: 'timeout' },  // the router's own stack
      { home: 's1', to: 'router', want: 'timeout' },
      { home: 'f1', to: 'host', want: 'timeout' },    // forwarded, not asked for
      { home: 'f1', to: 'router', want: 'timeout' },
      { home: 'rc', to: 'router', want: 'refused' },
      { home: 'rf', to: 'host', want: 'refused' },
    ];
    await Promise.all(rows.map(async (row) => {
      const home = homes[row.home];
      const addr = row.to === 'router' ? home.router.wanAddress : home.host.address;
      const r = await connect(publicHost, addr, { timeoutS: 1.5 });
      assert.equal(r.error, row.want, `${row.home} ${row.to}: ${JSON.stringify(r)}`);
      // The host does listen: from the router's LAN side the port answers.
      const inside = await connect(home.router, home.host.address);
      assert.equal(inside.bytes, 0, `${row.home} from inside: ${JSON.stringify(inside)}`);
    }));
  });

  const PAIRS = [
    { a: 'c1', b: 'c2', punches: true },
    { a: 'c1', b: 'f1', punches: true },
    { a: 'pub', b: 'c1', punches: true },
    { a: 'f1', b: 'f2', punches: true },
    { a: 's1', b: 's2', punches: false },
    { a: 's1', b: 'c2', punches: false },
  ];
  const kindOf = (name) => (homes[name] ? homes[name].kind : 'public');
  for (const pair of PAIRS) {
    test(`a simultaneous open ${pair.a} ↔ ${pair.b} ${pair.punches ? 'connects' : 'does not connect'}`, async (t) => {
      const { sides, observed, results } = await punchPair(node(pair.a), node(pair.b), observer);
      try {
        t.diagnostic(`${kindOf(pair.a)} ↔ ${kindOf(pair.b)}: ${JSON.stringify(results)}`);
        for (const [i, r] of results.entries()) {
          assert.equal(r.ok, pair.punches, JSON.stringify(results));
          if (!pair.punches) continue;
          // Straight to the address the observer saw, and the other side's bytes came.
          assert.equal(r.peer, observed[1 - i].observed);
          assert.equal(r.got, i ? 'a' : 'b');
        }
      } finally {
        sides.forEach((s) => s.end());
      }
    });
  }

  test('a punched path dies by a drop rule, lives again without it, and dies when the router forgets it', async () => {
    const { sides, results } = await punchPair(homes.c1.host, homes.c2.host, observer);
    try {
      assert.ok(results.every((r) => r.ok), JSON.stringify(results));
      let n = 0;
      const ping = async (timeoutMs) => {
        sides[0].send(`ping ${++n} ${timeoutMs}`);
        return (await sides[0].next()).pong;
      };
      assert.equal(await ping(2000), true);
      net.dropBetween(homes.c1, homes.c2.router.wanAddress);
      assert.equal(await ping(1000), false);
      net.undrop(homes.c1);
      // TCP resends the lost ping after its backed-off timeout; the new one waits behind it.
      assert.equal(await ping(5000), true);
      net.flushConntrack(homes.c1);
      assert.equal(await ping(2000), false);
    } finally {
      sides.forEach((s) => s.end());
    }
  });

  test('the counters see the bytes that cross a host, and not those that pass it by', async (t) => {
    const relay = net.addPublic('relay');
    const bystander = net.addPublic('by');
    running.push(await serve(publicHost, PORT + 1));
    running.push(await startDaemon(PYTHON, ['-c', SCRIPT, 'forward', relay.address, PORT, publicHost.address, PORT + 1],
      { netns: relay.ns }));
    const BYTES = 4 << 20;
    const watched = { relay, router: homes.c1, bystander };
    const before = Object.fromEntries(Object.entries(watched).map(([k, v]) => [k, net.counters(v)]));
    const r = await connect(homes.c1.host, relay.address, { bytes: BYTES });
    assert.equal(r.bytes, BYTES);
    const d = Object.fromEntries(Object.entries(watched).map(([k, v]) => {
      const now = net.counters(v);
      return [k, { rx: now.rxBytes - before[k].rxBytes, tx: now.txBytes - before[k].txBytes }];
    }));
    t.diagnostic(`bytes over each WAN link for ${BYTES} sent: ${JSON.stringify(d)}`);
    const near = (x) => x >= BYTES && x < BYTES * 1.06 + 8192;
    assert.ok(near(d.relay.rx) && near(d.relay.tx), JSON.stringify(d));
    assert.ok(near(d.router.tx), JSON.stringify(d));
    assert.ok(d.bystander.rx + d.bystander.tx < BYTES / 100, JSON.stringify(d));
  });

  test('close() stops what runs in its namespaces and removes them all', async () => {
    const made = net.namespaces.slice();
    const present = () => made.filter((ns) => fs.existsSync(path.join('/run/netns', ns)));
    assert.equal(present().length, 2 * Object.keys(homes).length + 5);  // the core, obs, pub, relay, by
    await net.close();
    const ends = await Promise.all(running.map((p) => p.exited));
    assert.ok(ends.every((e) => e.signal === 'SIGKILL'), JSON.stringify(ends));
    assert.deepEqual(present(), []);
  });
});
