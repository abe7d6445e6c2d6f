// ES module entry: the same nine objects as the CommonJS entry, by name.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require('./index.js');

export const {
  startScan,
  stopScan,
  getScanResult,
  TandemConnection,
  connectToDirectCandidate,
  connectToLocal,
  connectToFoundDevice,
  connectToRemote,
  connectAutoroute,
} = addon;

export default addon;
