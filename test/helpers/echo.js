'use strict';
// Bytes sent up through a tunnel to an echo service, hashed both ways.
const crypto = require('node:crypto');
const net = require('node:net');

// Random bytes, chunk by chunk so that 64 MiB never sit in memory twice.
function* chunks(total, size = 1 << 20) {
  for (let sent = 0; sent < total; sent += size) yield crypto.randomFillSync(Buffer.alloc(Math.min(size, total - sent)));
}

// Sends `total` bytes up through `port` and hashes what comes back until EOF.
function echoThrough(port, total) {
  return new Promise((resolve, reject) => {
    const sentHash = crypto.createHash('sha256');
    const gotHash = crypto.createHash('sha256');
    let got = 0;
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('error', reject);
    s.on('data', (d) => { gotHash.update(d); got += d.length; });
    s.on('end', () => resolve({ sent: sentHash.digest('hex'), got: gotHash.digest('hex'), bytes: got }));
    s.once('connect', async () => {
      for (const block of chunks(total)) {
        sentHash.update(block);
        if (!s.write(block)) await new Promise((r) => s.once('drain', r));
      }
      s.end();
    });
  });
}

module.exports = { chunks, echoThrough };
