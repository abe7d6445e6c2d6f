'use strict';
// What the tests of the relay route share: device keys made ahead, bytes sent
// through a tunnel and hashed both ways, waits with a bound, and rejections.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { echoThrough } = require('./echo');
const wait = require('./wait');

// A device key in `dir`, so that a relay's list can name it before the device starts.
function deviceKey(dir, name) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const file = path.join(dir, `${name}.key`);
  fs.writeFileSync(file, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  const fingerprint = crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
  return { file, fingerprint };
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// Relay steps take longer than most: 20 s by default.
const waitFor = (pred, what, ms = 20000) => wait.waitFor(pred, what, ms);

// The message of a connect that must fail.
async function rejection(promise) {
  try {
    const c = await promise;
    await c.close();
  } catch (e) {
    return e.message;
  }
  assert.fail('the connect resolved');
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const notConnectedWith = (remote) => new RegExp(`^Not connected, local status: .*, remote status: ${escape(remote)}\\n$`);

// A connection to the relay made by hand, as a device of the protocol
// version `alpn` names would make it: TLS with `credentials` (key, cert),
// the relay's hello, then `first` (or what `first(nonce, socket)` makes).
// next() resolves with each control frame that follows (null once the relay closed).
function relayByHand({ host, port, alpn, credentials, first }) {
  const tls = require('node:tls');
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host, port, ...credentials, ALPNProtocols: alpn, rejectUnauthorized: false });
    const frames = [];
    const waiting = [];
    let buf = Buffer.alloc(0);
    const deliver = (f) => { const w = waiting.shift(); if (w) w(f); else frames.push(f); };
    socket.on('error', () => {});
    socket.once('close', () => { while (waiting.length) waiting.shift()(null); frames.push(null); reject(new Error('closed')); });
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 2 && buf.length >= 2 + buf.readUInt16BE(0)) {
        const msg = JSON.parse(buf.subarray(2, 2 + buf.readUInt16BE(0)).toString());
        buf = buf.subarray(2 + buf.readUInt16BE(0));
        if (msg.type === 'hello' && !socket.greeted) {
          socket.greeted = true;
          const body = Buffer.from(JSON.stringify(typeof first === 'function' ? first(msg.nonce, socket) : first));
          const head = Buffer.alloc(2);
          head.writeUInt16BE(body.length);
          socket.write(Buffer.concat([head, body]));
          resolve({
            socket,
            alpn: socket.alpnProtocol,
            next: () => (frames.length ? Promise.resolve(frames.shift()) : new Promise((r) => waiting.push(r))),
            close: () => socket.destroy(),
          });
        } else {
          deliver(msg);
        }
      }
    });
  });
}

module.exports = { deviceKey, listen, echoThrough, waitFor, rejection, notConnectedWith, relayByHand };
