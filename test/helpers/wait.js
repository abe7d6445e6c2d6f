'use strict';
// Polling for the JavaScript tests: what is awaited is a condition on state
// that other processes or threads change.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with the first truthy value of `check` (which may be async), tried
// every `every` ms; rejects after `ms` with "timed out waiting for <what>"
// (`what` may be a function, for a text that says what was seen last).
async function waitFor(check, what, ms = 10000, every = 20) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what} (${ms} ms)`);
    }
    await sleep(every);
  }
}

module.exports = { sleep, waitFor };
