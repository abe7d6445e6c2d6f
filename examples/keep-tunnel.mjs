// examples/keep-tunnel.mjs: a tunnel for a browser, open until Ctrl-C.
//   node examples/keep-tunnel.mjs [ADDRESS] [SERVICE]    (defaults: 127.0.0.1 http)
import { connect } from 'tandem5-vorel/helpers';

const [address = '127.0.0.1', service = 'http'] = process.argv.slice(2);
const device = await connect({ address }, { timeoutMs: 10000 });
const port = await device.openTunnel(service); // keeps the process running while it is open
console.log(`open http://127.0.0.1:${port}/ in a browser; Ctrl-C closes it`);
process.once('SIGINT', () => device.close());
const reason = await new Promise((resolve) => device.once('close', resolve));
console.log(`closed: ${reason}`); // "ended" when the device went first
