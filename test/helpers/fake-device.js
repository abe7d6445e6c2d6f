'use strict';
// A scriptable peer that speaks just enough tandem/1 (docs/protocol.md) to get
// a client connected, then does what a test tells it: sends bad frames,
// ignores flow control or stops reading. TLS 1.3 with ALPN "tandem/1" and a
// self-signed P-256 certificate made by the openssl command.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');

const T = {
  Open: 1, Accept: 2, Refuse: 3, Data: 4, Window: 5, HalfClose: 6, Reset: 7,
  Ping: 8, Pong: 9, GoAway: 10, Query: 11, Answer: 12, Hello: 13, HelloReply: 14,
};
const HEADER = 8;
const MAX_PAYLOAD = 16384;

function frame(type, stream, payload = Buffer.alloc(0), { length = payload.length, flags = 0 } = {}) {
  const h = Buffer.alloc(HEADER);
  h[0] = type;
  h[1] = flags;
  h.writeUInt16BE(length, 2);
  h.writeUInt32BE(stream >>> 0, 4);
  return Buffer.concat([h, payload]);
}

const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16BE(n); return b; };
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const str = (s) => { const b = Buffer.from(s); return Buffer.concat([u16(b.length), b]); };

function helloReply(productId, deviceId, code = 0) {
  return frame(T.HelloReply, 0, Buffer.concat([Buffer.from([1]), u16(code), str(productId), str(deviceId)]));
}

// Splits a byte stream into frames; malformed headers are the test's business.
class FrameReader {
  constructor() { this.buf = Buffer.alloc(0); }
  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    const out = [];
    while (this.buf.length >= HEADER) {
      const length = this.buf.readUInt16BE(2);
      if (this.buf.length < HEADER + length) break;
      out.push({
        type: this.buf[0],
        stream: this.buf.readUInt32BE(4),
        payload: this.buf.subarray(HEADER, HEADER + length),
      });
      this.buf = this.buf.subarray(HEADER + length);
    }
    return out;
  }
}

let keyPair;
function credentials() {
  if (keyPair) return keyPair;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-fake-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '2', '-subj', '/CN=fake-device'],
    { stdio: 'ignore' });
    keyPair = { key: fs.readFileSync(path.join(dir, 'key.pem')), cert: fs.readFileSync(path.join(dir, 'cert.pem')) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return keyPair;
}

// One client connection as the fake sees it.
class Peer {
  constructor(socket) {
    this.socket = socket;
    this.received = [];       // every frame, in order
    this.dataBytes = 0;       // payload bytes of data frames
    this.reading = true;
    this.errors = [];         // codes of the socket's errors (a reset shows here)
    this.ended = new Promise((resolve) => socket.once('close', resolve));
  }
  send(buf) { return this.socket.write(buf); }
  goAways() { return this.received.filter((f) => f.type === T.GoAway).map((f) => f.payload.readUInt16BE(0)); }
  // Stops reading for good: TCP fills up and the client must hold back.
  stopReading() {
    this.reading = false;
    this.socket.pause();
  }
}

// Listens on `host`:`port` (5592, where connectToDirectCandidate looks).
// `script.afterHello(peer)` runs once the hello is answered; `script.onFrame(peer, f)`
// sees every frame after it. Queries are answered yes and opens accepted with
// `acceptWindow` unless the script handles them (returns true).
async function startFakeDevice({ host, port = 5592, productId = 'fake', deviceId = 'fake-1', acceptWindow = 1 << 20, script = {} }) {
  const peers = [];
  const server = tls.createServer({
    ...credentials(),
    minVersion: 'TLSv1.3',
    ALPNProtocols: ['tandem/1'],
    requestCert: true,
    rejectUnauthorized: false,
  }, (socket) => {
    const peer = new Peer(socket);
    peers.push(peer);
    const reader = new FrameReader();
    let helloDone = false;
    socket.on('error', (e) => peer.errors.push(e.code));
    socket.on('data', (chunk) => {
      for (const f of reader.push(chunk)) {
        peer.received.push(f);
        if (f.type === T.Data) peer.dataBytes += f.payload.length;
        if (!helloDone) {
          if (f.type !== T.Hello) continue;
          helloDone = true;
          peer.send(helloReply(productId, deviceId));
          if (script.afterHello) script.afterHello(peer);
          continue;
        }
        if (script.onFrame && script.onFrame(peer, f)) continue;
        if (f.type === T.Query) peer.send(frame(T.Answer, f.stream, u16(0)));
        else if (f.type === T.Open) peer.send(frame(T.Accept, f.stream, u32(acceptWindow)));
        else if (f.type === T.Ping) peer.send(frame(T.Pong, 0, f.payload));
        if (!peer.reading) return;
      }
    });
  });
  server.on('tlsClientError', () => {});
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return {
    peers,
    server,
    // Waits for the first connection whose hello was answered.
    async peer(timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      while (!peers.length) {
        if (Date.now() > deadline) throw new Error('no client reached the fake device');
        await new Promise((r) => setTimeout(r, 10));
      }
      return peers[0];
    },
    close() {
      for (const p of peers) p.socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

module.exports = { startFakeDevice, credentials, frame, T, u16, u32, str, MAX_PAYLOAD, FrameReader };
