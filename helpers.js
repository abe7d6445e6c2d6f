'use strict';
// Conveniences over the addon's nine exports: discovery as an async iterator
// and as a watcher of arrivals and departures, a connect that checks the
// device's fingerprint, and route change reports.
// connect() gives connections with events, error codes and streams. Every
// error raised here is a TandemError with a `code` (bad arguments: a TypeError
// with the code TANDEM_INVALID_ARGUMENT).
const { EventEmitter } = require('node:events');
const { connect, DeviceConnection } = require('./lib/device-connection.js');
const { AbortError, FingerprintMismatchError, TandemError, asTandemError, invalidArgument } = require('./lib/errors.js');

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
    throw invalidArgument(`${where}: signal must be an AbortSignal`);
  }
}

function checkMs(value, name, where, { allowZero = true, optional = true } = {}) {
  if (value === undefined || value === null) {
    if (optional) return;
    throw invalidArgument(`${where}: ${name} is required`);
  }
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || (!allowZero && value === 0)) {
    throw invalidArgument(`${where}: ${name} must be a ${allowZero ? 'non-negative' : 'positive'} finite number of milliseconds`);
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

// The process has one scan: every discover() and watchDevices() of a scanner
// shares it. The first user starts it, the last one to end stops it; a user
// that comes while it runs reads the results as they are, without emptying them.
const scanUsers = new WeakMap();
// The scanner's own failures become TandemErrors; a listener's stay as they are.
function acquireScan(scanner) {
  const users = scanUsers.get(scanner) || 0;
  if (users === 0) {
    try {
      scanner.startScan();
    } catch (e) {
      throw asTandemError(e);
    }
  }
  scanUsers.set(scanner, users + 1);
}
function releaseScan(scanner) {
  const users = (scanUsers.get(scanner) || 1) - 1;
  scanUsers.set(scanner, users);
  if (users === 0) scanner.stopScan();
}

function checkScanner(scanner, where) {
  if (scanner !== undefined &&
      (scanner === null || ['startScan', 'stopScan', 'getScanResult'].some((f) => typeof scanner[f] !== 'function'))) {
    throw invalidArgument(`${where}: scanner must have startScan, stopScan and getScanResult`);
  }
}

// The scan's entries by product id and device id.
function entriesOf(scanner) {
  let result;
  try {
    result = scanner.getScanResult();
  } catch (e) {
    throw asTandemError(e);
  }
  const out = new Map();
  for (const entry of Object.values(result)) out.set(deviceKey(entry), entry);
  return out;
}

async function* discovery(scanner, { timeoutMs, signal, intervalMs }) {
  if (signal && signal.aborted) return;
  const deadline = timeoutMs === undefined || timeoutMs === null ? Infinity : Date.now() + timeoutMs;
  acquireScan(scanner);
  try {
    // Devices present at the last poll; one that goes and comes back is reported again.
    let present = new Set();
    for (;;) {
      const now = new Set();
      for (const [key, entry] of entriesOf(scanner)) {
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
    releaseScan(scanner);
  }
}

/**
 * Discovers devices: yields each scan entry ({ DeviceId, ProductId, DeviceName }) when it appears.
 * Ends after `timeoutMs` (none: runs until aborted or the loop is left) or when `signal` aborts.
 * The scan starts at the first iteration; it is shared with the other discover() and
 * watchDevices() users and stops when the last of them ends.
 */
function discover({ timeoutMs, signal, intervalMs = 250, scanner } = {}) {
  checkMs(timeoutMs, 'timeoutMs', 'discover');
  checkMs(intervalMs, 'intervalMs', 'discover', { allowZero: false, optional: false });
  checkSignal(signal, 'discover');
  checkScanner(scanner, 'discover');
  return discovery(scanner || defaultBinding(), { timeoutMs, signal, intervalMs });
}

/**
 * Watches the LAN: emits 'up' (entry) when a device appears, 'down' (entry) when it goes, and
 * 'name' (entry, previousName) when its entry shows another name. Reads the shared scan every
 * `intervalMs`; ends on stop() or when `signal` aborts (then 'end'). When a listener or the scanner
 * throws, it ends with an 'error' event (thrown, as for any emitter, when nobody listens for it).
 */
class DeviceWatcher extends EventEmitter {
  constructor(scanner, { intervalMs, signal }) {
    super();
    this._scanner = scanner;
    this._intervalMs = intervalMs;
    this._signal = signal;
    this._devices = new Map();
    this._stopped = false;
    this._onAbort = () => this.stop();
    if (signal && signal.aborted) {
      this._stopped = true;
      return;
    }
    if (signal) signal.addEventListener('abort', this._onAbort, { once: true });
    acquireScan(scanner);
    // The first read comes after the caller had a turn to add listeners.
    this._timer = setTimeout(() => this._poll(), 0);
  }

  /** The devices present at the last read, as scan entries. */
  get devices() { return [...this._devices.values()]; }
  get stopped() { return this._stopped; }

  _poll() {
    if (this._stopped) return;
    try {
      const now = entriesOf(this._scanner);
      for (const [key, entry] of this._devices) {
        if (!now.has(key)) {
          this._devices.delete(key);
          this.emit('down', entry);
        }
      }
      for (const [key, entry] of now) {
        const before = this._devices.get(key);
        this._devices.set(key, entry);
        if (!before) this.emit('up', entry);
        else if (before.DeviceName !== entry.DeviceName) this.emit('name', entry, before.DeviceName);
        if (this._stopped) return;
      }
    } catch (e) {
      this.stop(e);
      return;
    }
    if (!this._stopped) this._timer = setTimeout(() => this._poll(), this._intervalMs);
  }

  stop(error) {
    if (this._stopped) return;
    this._stopped = true;
    clearTimeout(this._timer);
    if (this._signal) this._signal.removeEventListener('abort', this._onAbort);
    releaseScan(this._scanner);
    if (error) this.emit('error', error);
    this.emit('end');
  }
}

function watchDevices({ intervalMs = 250, signal, scanner } = {}) {
  checkMs(intervalMs, 'intervalMs', 'watchDevices', { allowZero: false, optional: false });
  checkSignal(signal, 'watchDevices');
  checkScanner(scanner, 'watchDevices');
  return new DeviceWatcher(scanner || defaultBinding(), { intervalMs, signal });
}

const FINGERPRINT = /^[0-9a-f]{64}$/;

/**
 * Connects with `connectFn(...args)` and resolves with the connection only when the device's
 * fingerprint is `expectedFingerprint` (64 hex characters, any case). On a mismatch the connection
 * is closed and the promise rejects with a FingerprintMismatchError.
 */
async function connectPinned(connectFn, args, expectedFingerprint) {
  if (typeof connectFn !== 'function') throw invalidArgument('connectPinned: connectFn must be a connect function');
  if (!Array.isArray(args)) throw invalidArgument('connectPinned: args must be an array of the connect arguments');
  if (typeof expectedFingerprint !== 'string' || !FINGERPRINT.test(expectedFingerprint.toLowerCase())) {
    throw invalidArgument('connectPinned: expectedFingerprint must be 64 hexadecimal characters');
  }
  const expected = expectedFingerprint.toLowerCase();
  let connection;
  try {
    connection = await connectFn(...args);
  } catch (e) {
    throw asTandemError(e);
  }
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
    throw invalidArgument('watchRoute: connection must be a TandemConnection');
  }
  checkMs(intervalMs, 'intervalMs', 'watchRoute', { allowZero: false, optional: false });
  checkSignal(signal, 'watchRoute');
  if (onChange !== undefined && typeof onChange !== 'function') {
    throw invalidArgument('watchRoute: onChange must be a function');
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
      finish(asTandemError(e));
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

module.exports = {
  discover, watchDevices, DeviceWatcher, connectPinned, watchRoute, FingerprintMismatchError, connect, DeviceConnection, TandemError,
  AbortError,
};
