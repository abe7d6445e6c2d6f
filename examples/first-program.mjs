// examples/first-program.mjs: connect to a device, fetch its web page through a tunnel.
//   node examples/first-program.mjs [ADDRESS] [SERVICE]    (defaults: 127.0.0.1 http)
import { connectToDirectCandidate } from 'tandem5-vorel';

const [address = '127.0.0.1', service = 'http'] = process.argv.slice(2);
const connection = await connectToDirectCandidate(address, 10000);
console.log(`route:              ${connection.route}`);
console.log(`device fingerprint: ${connection.deviceFingerprint}`);
const port = await connection.openTcpTunnel(service); // the device's service, on 127.0.0.1:port
const response = await fetch(`http://127.0.0.1:${port}/`);
console.log(`HTTP ${response.status}: ${(await response.text()).trim()}`);
await connection.close();
