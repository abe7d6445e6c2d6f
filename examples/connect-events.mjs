// examples/connect-events.mjs: a connection that says when it ends, and streams through it.
//   node examples/connect-events.mjs [ADDRESS] [SERVICE]    (defaults: 127.0.0.1 http)
import { connect } from 'tandem5-vorel/helpers';

const [address = '127.0.0.1', service = 'http'] = process.argv.slice(2);
try {
  const device = await connect({ address }, { timeoutMs: 10000 });
  device.on('close', (reason) => console.log(`closed: ${reason}`)); // "ended" if the device goes first
  // Two requests at once, each on a stream of its own through the connection's one tunnel.
  const statusLines = await Promise.all([1, 2].map(async () => {
    const stream = await device.openStream(service);
    stream.end(`GET / HTTP/1.0\r\nHost: ${address}\r\n\r\n`);
    let reply = '';
    for await (const chunk of stream) reply += chunk;
    return reply.split('\r\n')[0];
  }));
  console.log(statusLines.join('\n'));
  await device.close();
} catch (e) {
  console.error(`${e.code}: ${e.message}`); // e.g. TANDEM_REFUSED: connect to 127.0.0.1: The connection was refused
  process.exitCode = 1;
}
