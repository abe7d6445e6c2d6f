'use strict';
// Conveniences over the addon's nine exports: discovery as an async iterator,
// a connect that checks the device's fingerprint, and route change reports.

const NOT_CONNECTED = 'not connected';

// The addon is loaded on first use, so that connectPinned and watchRoute work
// (and can be tested) without it.
let addon = null;
function defaultBinding() {
  if (!addon) addon = require('./index.js');
  return addon;
}

function checkSignal(signal, where) {
  if (signal !== undefined && signal !== null &&
      (typeof signal !== 'object' || typeof signal.aborted !== 'boolean' || typeof signal.addEventListener !== 'function')) {
    throw new TypeError(`${where}: signal must be an AbortSignal`);
  }
}

function checkMs(value, name, where, { allowZero = true, optional = true } = {}) {
  if (value === undefined || value === null) {
    if (optional) return;
    throw new TypeError(`${where}: ${name} is required`);
  }
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || (!allowZero && value === 0)) {
    throw new TypeError(`${where}: ${name} must be a ${allowZero ? 'non-negative' : 'positive'} finite number of milliseconds`);
  }
}

// Resolves after `ms`, or at once when `signal` aborts; never rejects.
function pause(ms, signal) {
  return new Promise((resolve) => {
    if (signal && signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    if (signal) signal.addEventListener('abort', done, { once: true });
  });
}

function deviceKey(entry) {
  return JSON.stringify([entry.ProductId, entry.DeviceId]);
}

async function* discovery(scanner, { timeoutMs, signal, intervalMs }) {
  if (signal && signal.aborted) return;
  const deadline = timeoutMs === undefined || timeoutMs === null ? Infinity : Date.now() + timeoutMs;
  scanner.startScan();
  try {
    // Devices present at the last poll; one that goes and comes back is reported again.
    let present = new Set();
    for (;;) {
      const now = new Set();
      for (const entry of Object.values(scanner.getScanResult())) {
        const key = deviceKey(entry);
        now.add(key);
        if (!present.has(key)) {
          present.add(key);
          yield entry;
          if (signal && signal.aborted) return;
        }
      }
      present = now;
      const left = deadline - Date.now();
      if (left <= 0 || (signal && signal.aborted)) return;
      await pause(Math.min(intervalMs, left), signal);
      if (signal && signal.aborted) return;
    }
  } finally {
    scanner.stopScan();
  }
}

/**
 * Discovers devices: yields each scan entry ({ DeviceId, ProductId, DeviceName }) when it appears.
 * Ends after `timeoutMs` (none: runs until aborted or the loop is left) or when `signal` aborts,
 * and then stops the scan it started. The scan starts at the first iteration.
 */
function discover({ timeoutMs, signal, intervalMs = 250, scanner } = {}) {
  checkMs(timeoutMs, 'timeoutMs', 'discover');
  checkMs(intervalMs, 'intervalMs', 'discover', { allowZero: false, optional: false });
  checkSignal(signal, 'discover');
  if (scanner !== undefined &&
      (scanner === null || ['startScan', 'stopScan', 'getScanResult'].some((f) => typeof scanner[f] !== 'function'))) {
    throw new TypeError('discover: scanner must have startScan, stopScan and getScanResult');
  }
  return discovery(scanner || defaultBinding(), { timeoutMs, signal, intervalMs });
}

class FingerprintMismatchError extends Error {
  constructor(expected, actual) {
    super(`Device fingerprint mismatch: expected ${expected}, the device presented ${actual || '(none)'}`);
    this.name = 'FingerprintMismatchError';
    this.code = 'TANDEM_FINGERPRINT_MISMATCH';
    this.expected = expected;
    this.actual = actual;
  }
}

const FINGERPRINT = /^[0-9a-f]{64}$/;

/**
 * Connects with `connectFn(...args)` and resolves with the connection only when the device's
 * fingerprint is `expectedFingerprint` (64 hex characters, any case). On a mismatch the connection
 * is closed and the promise rejects with a FingerprintMismatchError.
 */
async function connectPinned(connectFn, args, expectedFingerprint) {
  if (typeof connectFn !== 'function') throw new TypeError('connectPinned: connectFn must be a connect function');
  if (!Array.isArray(args)) throw new TypeError('connectPinned: args must be an array of the connect arguments');
  if (typeof expectedFingerprint !== 'string' || !FINGERPRINT.test(expectedFingerprint.toLowerCase())) {
    throw new TypeError('connectPinned: expectedFingerprint must be 64 hexadecimal characters');
  }
  const expected = expectedFingerprint.toLowerCase();
  const connection = await connectFn(...args);
  const actual = connection.deviceFingerprint;
  if (actual === expected) return connection;
  const error = new FingerprintMismatchError(expected, actual);
  try {
    await connection.close();
  } catch (closeError) {
    error.closeError = closeError;
  }
  throw error;
}

/**
 * Reads `connection.route` every `intervalMs` and calls `onChange(route, previous)` when it
 * changes. Stops on `stop()`, when `signal` aborts, or after reporting "not connected" (a
 * connection never comes back). `done` resolves with the last route read, or rejects when reading
 * it failed.
 */
function watchRoute(connection, { intervalMs = 1000, signal, onChange } = {}) {
  if (connection === null || typeof connection !== 'object' || !('route' in connection)) {
    throw new TypeError('watchRoute: connection must be a TandemConnection');
  }
  checkMs(intervalMs, 'intervalMs', 'watchRoute', { allowZero: false, optional: false });
  checkSignal(signal, 'watchRoute');
  if (onChange !== undefined && typeof onChange !== 'function') {
    throw new TypeError('watchRoute: onChange must be a function');
  }

  let route = connection.route;
  let timer = null;
  let stopped = false;
  let settle;
  const done = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  // `done` is there to be awaited, not required: no unhandled rejection when nobody does.
  done.catch(() => {});

  const finish = (error) => {
    if (stopped) return;
    stopped = true;
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
    if (error) settle.reject(error);
    else settle.resolve(route);
  };
  const onAbort = () => finish();

  const poll = () => {
    if (stopped) return;
    let now;
    try {
      now = connection.route;
    } catch (e) {
      finish(e);
      return;
    }
    if (now !== route) {
      const previous = route;
      route = now;
      if (onChange) {
        try {
          onChange(now, previous);
        } catch (e) {
          finish(e);
          return;
        }
      }
    }
    if (route === NOT_CONNECTED) finish();
    else if (!stopped) timer = setTimeout(poll, intervalMs);
  };

  if (signal && signal.aborted) finish();
  else if (route === NOT_CONNECTED) finish();
  else {
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    timer = setTimeout(poll, intervalMs);
  }

  return {
    get route() { return route; },
    done,
    stop() { finish(); },
  };
}

module.exports = { discover, connectPinned, watchRoute, FingerprintMismatchError };
