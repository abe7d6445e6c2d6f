'use strict';
// A Redis that turns hostile, for the fleet's attack rows: a proxy in front
// of a real redis-server that passes everything through until poison(), then
// answers each connection's next command (at once, on a subscription) with
// the header `kind` names and endless bytes after it, as a hostile Redis or
// anyone on its unencrypted path could. Loopback only; the junk stops by
// itself after `seconds`.
const net = require('node:net');

const HEADERS = { bulk: '$2147483000\r\n', array: '*2147483647\r\n' };

// Whole commands (RESP arrays of bulk strings) at the start of `buf`: [names, rest].
function takeCommands(buf) {
  const names = [];
  for (;;) {
    let at = 0;
    const line = () => {
      const end = buf.indexOf('\r\n', at);
      if (end < 0) return null;
      const text = buf.subarray(at, end).toString();
      at = end + 2;
      return text;
    };
    const head = line();
    if (head === null || head[0] !== '*') return [names, buf];
    const args = [];
    for (let i = 0; i < Number(head.slice(1)); i++) {
      const len = line();
      if (len === null || at + Number(len.slice(1)) + 2 > buf.length) return [names, buf];
      args.push(buf.subarray(at, at + Number(len.slice(1))).toString());
      at += Number(len.slice(1)) + 2;
    }
    names.push(args[0]?.toUpperCase());
    buf = buf.subarray(at);
  }
}

async function startHostileRedis({ host, port = 0, upstream, seconds = 30 }) {
  const conns = new Set();
  let kind = null;
  let junkBytes = 0;
  const deadline = Date.now() + seconds * 1000;
  const junk = Buffer.alloc(64 * 1024, 'x');

  function spew(c) {
    if (c.spewing) return;
    c.spewing = true;
    c.upstream.destroy();
    c.socket.write(HEADERS[kind]);
    const more = () => {
      while (!c.socket.destroyed && Date.now() < deadline) {
        junkBytes += junk.length;
        if (!c.socket.write(junk)) return c.socket.once('drain', more);
      }
      c.socket.destroy();
    };
    more();
  }

  const server = net.createServer((socket) => {
    const c = { socket, upstream: net.connect(upstream), subscribed: false, spewing: false, buf: Buffer.alloc(0) };
    conns.add(c);
    socket.on('error', () => {});
    c.upstream.on('error', () => socket.destroy());
    c.upstream.on('data', (d) => { if (!c.spewing) socket.write(d); });
    c.upstream.on('close', () => { if (!c.spewing) socket.destroy(); });
    socket.on('data', (d) => {
      if (c.spewing) return;
      let names;
      [names, c.buf] = takeCommands(Buffer.concat([c.buf, d]));
      if (names.includes('SUBSCRIBE')) c.subscribed = true;
      if (kind && names.length) return spew(c);
      c.upstream.write(d);
    });
    socket.on('close', () => { conns.delete(c); c.upstream.destroy(); });
  });
  await new Promise((resolve) => server.listen(port, host, resolve));
  return {
    url: `redis://${host}:${server.address().port}`,
    // From now on: `bulk` ("$2147483000") or `array` ("*2147483647"), then junk.
    poison(what) {
      kind = what;
      for (const c of conns) if (c.subscribed) spew(c);
    },
    get junkBytes() { return junkBytes; },
    close() {
      server.close();
      for (const c of conns) { c.socket.destroy(); c.upstream.destroy(); }
    },
  };
}

module.exports = { startHostileRedis };
