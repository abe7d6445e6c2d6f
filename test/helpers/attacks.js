'use strict';
// Hostile peers for the attack tables (test/hostile.test.js) and the figures
// (bench/hostile.js): sockets that never speak, relay clients that prove a
// server key and then hold their splice silent, guessers. Loopback only.
const crypto = require('node:crypto');
const net = require('node:net');
const tls = require('node:tls');

// `count` TCP connections to host:port that never send a byte, spread over
// `sources` local addresses 127.0.<n>.<m> (so per-source and total bounds both show).
// Resolves once every connect finished; `open` counts those still held.
async function silentSockets({ host, port, count, sources = 1, firstSource = 1 }) {
  const sockets = [];
  await Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
    const n = firstSource + (i % sources);
    const s = net.connect({ host, port, localAddress: `127.0.${200 + (n >> 8)}.${n & 255}` });
    s.on('error', () => {});
    s.once('connect', resolve);
    s.once('close', resolve);
    sockets.push(s);
  })));
  return {
    get open() { return sockets.filter((s) => !s.destroyed && s.readyState === 'open').length; },
    close() { for (const s of sockets) s.destroy(); },
  };
}

// One control frame of the relay protocol: 2-byte length, JSON.
const controlFrame = (msg) => {
  const body = Buffer.from(JSON.stringify(msg));
  const head = Buffer.alloc(2);
  head.writeUInt16BE(body.length);
  return Buffer.concat([head, body]);
};

function proofFor(serverKey, binding, productId, deviceId) {
  const field = (s) => { const b = Buffer.from(s); const l = Buffer.alloc(4); l.writeUInt32BE(b.length); return Buffer.concat([l, b]); };
  return crypto.createHmac('sha256', serverKey)
    .update(Buffer.concat([Buffer.from('tandem-relay/1 connect'), field(binding), field(productId), field(deviceId)]))
    .digest('hex');
}

// What a client's server-key proof is bound to: this connection's TLS exporter.
const connectBinding = (socket) => socket.exportKeyingMaterial(32, 'EXPORTER-tandem-relay-connect').toString('hex');

// The client's first message at the relay, sent as soon as TLS is up.
const connectFrame = (socket, { productId, deviceId, serverKey }) =>
  controlFrame({ type: 'connect', productId, deviceId, proof: proofFor(serverKey, connectBinding(socket), productId, deviceId) });

// Control frames out of `buf`: [messages, rest].
function takeFrames(buf) {
  const out = [];
  while (buf.length >= 2 && buf.length >= 2 + buf.readUInt16BE(0)) {
    out.push(JSON.parse(buf.subarray(2, 2 + buf.readUInt16BE(0)).toString()));
    buf = buf.subarray(2 + buf.readUInt16BE(0));
  }
  return [out, buf];
}

// A client's connect at the relay. Resolves with { socket, answer } once the
// relay answered (answer: its JSON, or null when it closed first).
function relayConnect({ host, port, productId, deviceId, serverKey, timeoutMs = 10000, localAddress }) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host, port, localAddress, ALPNProtocols: ['tandem-relay/3'], rejectUnauthorized: false });
    let buf = Buffer.alloc(0);
    const done = (answer) => { clearTimeout(timer); socket.removeAllListeners('data'); resolve({ socket, answer }); };
    const timer = setTimeout(() => done(null), timeoutMs);
    socket.on('error', () => {});
    socket.once('close', () => done(null));
    socket.once('secureConnect', () => socket.write(connectFrame(socket, { productId, deviceId, serverKey })));
    socket.on('data', (d) => {
      let msgs;
      [msgs, buf] = takeFrames(Buffer.concat([buf, d]));
      const answer = msgs.find((m) => m.type !== 'hello');
      if (answer) done(answer);
    });
  });
}

// One client through the relay from `localAddress`, written here: the
// relay's TLS until its "ok", then the end-to-end TLS on the same TCP
// connection and a hello carrying the proof of `token` (a random proof when
// no token is given: a guess). Resolves with the device's hello code (0
// accepted, 3 token rejected), or a text saying how it failed before that
// ('refused: REASON' by the relay, 'closed' by the device before TLS).
function relayedHello({ host, port, productId, deviceId, serverKey, token, localAddress, timeoutMs = 10000 }) {
  const { Duplex } = require('node:stream');
  const { credentials, frame, T, FrameReader } = require('./fake-device');
  return new Promise((resolve) => {
    const raw = net.connect({ host, port, localAddress });
    let relayLeg = true;
    let settled = false;
    const done = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      raw.destroy();
      resolve(result);
    };
    const timer = setTimeout(() => done('timed out'), timeoutMs);
    raw.on('error', () => {});
    raw.once('close', () => done('closed'));
    // The relay's TLS runs over this pipe, which is cut from the socket at "ok".
    const pipe = new Duplex({
      read() {},
      write(chunk, _encoding, callback) {
        if (relayLeg) raw.write(chunk);
        callback();
      },
    });
    const onRaw = (d) => { if (relayLeg) pipe.push(d); };
    raw.on('data', onRaw);
    const outer = tls.connect({ socket: pipe, ALPNProtocols: ['tandem-relay/3'], rejectUnauthorized: false });
    outer.on('error', () => done('relay TLS failed'));
    outer.once('secureConnect', () => outer.write(connectFrame(outer, { productId, deviceId, serverKey })));
    let buf = Buffer.alloc(0);
    outer.on('data', (d) => {
      let msgs;
      [msgs, buf] = takeFrames(Buffer.concat([buf, d]));
      for (const msg of msgs) {
        if (msg.type === 'refused') {
          return done(`refused: ${msg.reason}`);
        } else if (msg.type === 'ok') {
          relayLeg = false;
          raw.off('data', onRaw);
          outer.removeAllListeners('error');
          outer.on('error', () => {});
          return endToEnd();
        }
      }
    });
    function endToEnd() {
      const inner = tls.connect({ socket: raw, ...credentials(), ALPNProtocols: ['tandem/1'], rejectUnauthorized: false });
      const reader = new FrameReader();
      inner.on('error', () => done('closed'));
      inner.once('secureConnect', () => {
        const field = (b) => { const l = Buffer.alloc(4); l.writeUInt32BE(b.length); return Buffer.concat([l, b]); };
        const proof = token === undefined ? crypto.randomBytes(32) : crypto.createHmac('sha256', token)
          .update(Buffer.concat([inner.exportKeyingMaterial(32, 'EXPORTER-tandem-token'),
            field(Buffer.from(productId)), field(Buffer.from(deviceId))])).digest();
        const str = (b) => { const l = Buffer.alloc(2); l.writeUInt16BE(b.length); return Buffer.concat([l, b]); };
        inner.write(frame(T.Hello, 0, Buffer.concat([Buffer.from([1]), str(Buffer.from(productId)),
          str(Buffer.from(deviceId)), str(proof)])));
      });
      inner.on('data', (d) => {
        for (const f of reader.push(d)) {
          if (f.type === T.HelloReply) return done(f.payload.readUInt16BE(1));
        }
      });
    }
  });
}

// A forwarder at listen.host:listen.port to `to` that holds every chunk
// `delayMs` each way (so a client through it sees a round trip of twice
// that), its connections to `to` made from `localAddress`. There is no netem
// on this kernel.
async function delayForwarder({ listen, to, delayMs, localAddress }) {
  const sockets = new Set();
  const server = net.createServer((a) => {
    const b = net.connect({ ...to, localAddress });
    for (const s of [a, b]) { sockets.add(s); s.on('error', () => {}); s.once('close', () => sockets.delete(s)); }
    const later = (from, into) => {
      from.on('data', (d) => setTimeout(() => { if (!into.destroyed) into.write(d); }, delayMs));
      from.on('end', () => setTimeout(() => into.end(), delayMs));
      from.on('close', () => setTimeout(() => into.destroy(), delayMs));
    };
    later(a, b);
    later(b, a);
  });
  await new Promise((resolve) => server.listen(listen.port, listen.host, resolve));
  return { close: () => { server.close(); for (const s of sockets) s.destroy(); } };
}

// Connections to host:port opened at `perSecond` for `ms` from `sources`
// addresses (spread over that many /24s when `spread`), each sending
// `first` (nothing when empty) and then silent; each is let go when the
// target closes it. Resolves when the time is up, with { opened, close }.
async function connectionFlood({ host, port, perSecond, ms, sources, spread = false, first = Buffer.alloc(0) }) {
  const open = new Set();
  let opened = 0;
  const source = (n) => (spread ? `127.${20 + (n % 200)}.${(n / 200) & 255}.1` : `127.0.${200 + (n >> 8)}.${(n & 255) || 1}`);
  const start = Date.now();
  let n = 0;
  while (Date.now() - start < ms) {
    const due = Math.floor(((Date.now() - start) / 1000) * perSecond);
    for (; opened < due; opened++) {
      const s = net.connect({ host, port, localAddress: source(n++ % sources) });
      open.add(s);
      s.on('error', () => {});
      if (first.length) s.once('connect', () => s.write(first));
      s.once('close', () => open.delete(s));
    }
    await sleep(5);
  }
  return { opened, close: () => { for (const s of open) s.destroy(); } };
}

// One who holds a server key (no token) connects to the relay for
// productId/deviceId at `perSecond` for `ms` from `sources` addresses (over
// that many /24s when `spread`), and leaves as soon as the relay answers:
// every splice it gets stops before the token proof. Resolves when the time
// is up and every connect has settled, with the relay's answers counted
// ('ok', 'refused: REASON', and 'closed' for none: shut out before TLS).
async function spliceFlood({ host, port, productId, deviceId, serverKey, perSecond, ms, sources, spread = false }) {
  const answers = {};
  const settling = [];
  const source = (n) => (spread ? `127.${20 + (n % 200)}.${(n / 200) & 255}.2` : `127.0.${212 + (n >> 8)}.${(n & 255) || 1}`);
  const start = Date.now();
  let opened = 0;
  while (Date.now() - start < ms) {
    const due = Math.floor(((Date.now() - start) / 1000) * perSecond);
    for (; opened < due; opened++) {
      settling.push(relayConnect({ host, port, productId, deviceId, serverKey, localAddress: source(opened % sources), timeoutMs: 5000 })
        .then(({ socket, answer }) => {
          socket.destroy();
          const what = !answer ? 'closed' : answer.type === 'refused' ? `refused: ${answer.reason}` : answer.type;
          answers[what] = (answers[what] || 0) + 1;
        }));
    }
    await sleep(5);
  }
  await Promise.all(settling);
  return { opened, answers };
}

// The first bytes of a TLS record that announces a ClientHello of 512 bytes
// and never sends the rest.
const halfClientHello = () => Buffer.concat([Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]),
  require('node:crypto').randomBytes(40)]);

// A TLS leg whose bytes run over `raw` until cut(): from then on `raw`
// carries plain TCP again (as a relay connection does after "ok").
function cuttableTls(raw, options) {
  const { Duplex } = require('node:stream');
  let cut = false;
  const pipe = new Duplex({
    read() {},
    write(chunk, _encoding, callback) {
      if (!cut) raw.write(chunk);
      callback();
    },
  });
  const onRaw = (d) => pipe.push(d);
  raw.on('data', onRaw);
  const socket = options.isServer ? new tls.TLSSocket(pipe, options) : tls.connect({ ...options, socket: pipe });
  socket.on('error', () => {});
  return { socket, cut() { cut = true; raw.off('data', onRaw); } };
}

// Someone posing as the relay at host:port (nobody pins the relay), who
// relays to the real one at `relay`: TLS of his own with each side, the
// protocol `pick({ protocols })` chooses from the client's offer (undefined
// ends the handshake; `pick` null leaves ALPN out), the same towards the relay; control
// frames forwarded both ways and, after the relay's "ok", the bytes spliced.
// `seen` lists the frames he read from clients.
async function relayImpostor({ host, port = 5593, relay, pick }) {
  const { credentials } = require('./fake-device');
  const seen = [];
  const sockets = new Set();
  const server = net.createServer((clientRaw) => {
    sockets.add(clientRaw);
    clientRaw.on('error', () => {});
    const options = { isServer: true, ...credentials(), requestCert: false };
    let chosen;
    if (pick) options.ALPNCallback = (offer) => { chosen = pick(offer); return chosen; };
    const client = cuttableTls(clientRaw, options);
    const relayRaw = net.connect({ host: relay.host, port: relay.port });
    sockets.add(relayRaw);
    relayRaw.on('error', () => {});
    let upstream = null;
    let ready = false;
    const early = [];
    client.socket.once('secure', () => {
      upstream = cuttableTls(relayRaw, { ALPNProtocols: chosen ? [chosen] : [], rejectUnauthorized: false });
      let buf = Buffer.alloc(0);
      upstream.socket.on('data', (d) => {
        let msgs;
        [msgs, buf] = takeFrames(Buffer.concat([buf, d]));
        for (const m of msgs) {
          client.socket.write(controlFrame(m), () => {
            if (m.type !== 'ok') return;
            client.cut();
            upstream.cut();
            clientRaw.pipe(relayRaw);
            relayRaw.pipe(clientRaw);
          });
        }
      });
      upstream.socket.once('secureConnect', () => {
        ready = true;
        for (const f of early.splice(0)) upstream.socket.write(f);
      });
      upstream.socket.once('close', () => clientRaw.destroy());
    });
    let buf = Buffer.alloc(0);
    client.socket.on('data', (d) => {
      let msgs;
      [msgs, buf] = takeFrames(Buffer.concat([buf, d]));
      for (const m of msgs) {
        seen.push(m);
        if (ready) upstream.socket.write(controlFrame(m));
        else early.push(controlFrame(m));
      }
    });
    client.socket.once('close', () => relayRaw.destroy());
    clientRaw.once('close', () => { sockets.delete(clientRaw); relayRaw.destroy(); });
  });
  await new Promise((resolve) => server.listen(port, host, resolve));
  return { seen, close: () => { server.close(); for (const s of sockets) s.destroy(); } };
}

// A relay of its own at host:port that takes any device's attachment and
// then sends it `open` frames naming a relay that is none of the device's,
// as fast as the device reads, for `ms`. `sent` counts them.
async function floodingRelay({ host, port = 5593, ms }) {
  const { credentials } = require('./fake-device');
  const crypto = require('node:crypto');
  const state = { sent: 0, attached: 0 };
  const sockets = new Set();
  const server = tls.createServer({ ...credentials(), ALPNProtocols: ['tandem-relay/3'], requestCert: true, rejectUnauthorized: false }, (s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.once('close', () => sockets.delete(s));
    s.write(controlFrame({ type: 'hello', nonce: crypto.randomBytes(32).toString('hex') }));
    s.once('data', () => {
      state.attached++;
      s.write(controlFrame({ type: 'ok' }));
      const start = Date.now();
      const more = () => {
        while (!s.destroyed && Date.now() - start < ms) {
          state.sent++;
          const open = controlFrame({ type: 'open', splice: crypto.randomBytes(16).toString('hex'), relay: '127.0.9.9:5593' });
          if (!s.write(open)) return s.once('drain', more);
        }
      };
      more();
    });
  });
  await new Promise((resolve) => server.listen(port, host, resolve));
  return { state, close: () => { server.close(); for (const s of sockets) s.destroy(); } };
}

// Times one call; resolves with { ms, value } or { ms, error }.
async function timed(fn) {
  const start = process.hrtime.bigint();
  try {
    const value = await fn();
    return { ms: Number(process.hrtime.bigint() - start) / 1e6, value };
  } catch (error) {
    return { ms: Number(process.hrtime.bigint() - start) / 1e6, error };
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A tandem/1 client written here: TLS with its own certificate, a hello
// that names no ids, then whatever the attack sends. Resolves once the hello
// was accepted, with the socket and a reader of the frames that come back.
function rawSession({ host, port = 5592, timeoutMs = 5000, localAddress }) {
  const { credentials, frame, T, FrameReader } = require('./fake-device');
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host, port, localAddress, ...credentials(), ALPNProtocols: ['tandem/1'], rejectUnauthorized: false });
    const reader = new FrameReader();
    const frames = [];
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no hello reply')); }, timeoutMs);
    socket.on('error', () => {});
    socket.once('close', () => { clearTimeout(timer); reject(new Error('closed before the hello reply')); });
    socket.once('secureConnect', () => {
      socket.write(frame(T.Hello, 0, Buffer.from([1, 0, 0, 0, 0, 0, 0])));
    });
    socket.on('data', (d) => {
      for (const f of reader.push(d)) {
        frames.push(f);
        if (f.type === T.HelloReply) {
          clearTimeout(timer);
          socket.removeAllListeners('close');
          resolve({ socket, frames });
        }
      }
    });
  });
}

// Sessions that break the protocol right after their hello (a frame of no
// known type), each held open `holdMs` so that the device waits for its end,
// `concurrency` at a time from `sources` addresses, for `ms`. Resolves with
// how many were made.
async function protocolErrors({ host, ms, concurrency = 32, sources = 16, holdMs = 1500 }) {
  const { frame } = require('./fake-device');
  let made = 0;
  const start = Date.now();
  const worker = async (w) => {
    while (Date.now() - start < ms) {
      const localAddress = `127.0.${220 + (w % sources >> 8)}.${(w % sources) & 255 || 1}`;
      try {
        const s = await rawSession({ host, localAddress, timeoutMs: 3000 });
        s.socket.write(frame(0xee, 0, Buffer.alloc(0)));
        made++;
        setTimeout(() => s.socket.destroy(), holdMs);
      } catch { await sleep(5); }
    }
  };
  await Promise.all(Array.from({ length: concurrency }, (_, w) => worker(w)));
  return made;
}

// OPEN frames for `count` streams to `service` (ids 1, 3, 5, ...), each
// followed by `bytes` of data.
function opens(service, count, bytes = 0) {
  const { frame, T, u32 } = require('./fake-device');
  const name = Buffer.from(service);
  const out = [];
  for (let i = 0; i < count; i++) {
    const id = 2 * i + 1;
    out.push(frame(T.Open, id, Buffer.concat([u32(1 << 20), Buffer.from([name.length]), name])));
    if (bytes) out.push(frame(T.Data, id, Buffer.alloc(bytes, 0x61)));
  }
  return Buffer.concat(out);
}

// CPU seconds a process has used (user and system).
function cpuSeconds(pid) {
  const fields = require('node:fs').readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Resident memory of a process, in MiB.
function rssMiB(pid) {
  const status = require('node:fs').readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

module.exports = { cpuSeconds, connectionFlood, spliceFlood, delayForwarder, halfClientHello, floodingRelay, protocolErrors, relayImpostor, silentSockets, relayConnect, relayedHello, rawSession, opens, rssMiB, proofFor, controlFrame, timed, sleep };
