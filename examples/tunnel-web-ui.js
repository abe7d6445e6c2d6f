'use strict';
// Opens a device's web interface in your browser through a tunnel.
//
//   node examples/tunnel-web-ui.js IP [SERVICE] [LOCAL_PORT]    (defaults: http, a free port)
//
// The device must offer the service (tandem-device --service http=HOST:PORT).
// The tunnel listens on 127.0.0.1 only; Ctrl-C closes it.
const { connectToDirectCandidate } = require('tandem5-vorel');
const { watchRoute } = require('tandem5-vorel/helpers');

async function main() {
  const [ip, service = 'http', localPort = '0'] = process.argv.slice(2);
  if (!ip) throw new Error('usage: node examples/tunnel-web-ui.js IP [SERVICE] [LOCAL_PORT]');
  const connection = await connectToDirectCandidate(ip, 10000);
  try {
    const port = await connection.openTcpTunnel(service, Number(localPort));
    console.log(`Open http://127.0.0.1:${port}/ — Ctrl-C to close.`);

    const abort = new AbortController();
    process.once('SIGINT', () => abort.abort());
    const watch = watchRoute(connection, {
      signal: abort.signal,
      onChange: (route) => console.log(`route now: ${route}`),
    });
    if ((await watch.done) === 'not connected') throw new Error('the device ended the connection');
    await connection.closeTcpTunnel();
    console.log('tunnel closed');
  } finally {
    await connection.close();
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
