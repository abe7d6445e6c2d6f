'use strict';
// The client end of a test LAN (see lan.js): runs in its host's namespace,
// takes functions over the IPC channel and sends back what they resolve to.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const tandem = require(root);
const helpers = require(path.join(root, 'helpers'));

const scope = { tandem, helpers, state: {} };

process.on('message', async ({ id, source, arg }) => {
  try {
    // eslint-disable-next-line no-new-func
    const fn = new Function(`return (${source});`)();
    const value = await fn(scope, arg);
    process.send({ id, value });
  } catch (e) {
    process.send({ id, error: { message: String(e && e.message), code: e && e.code, stack: String(e && e.stack) } });
  }
});
process.on('disconnect', () => {
  tandem.stopScan();
  process.exit(0);
});
process.send({ ready: true });
