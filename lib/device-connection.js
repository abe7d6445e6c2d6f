'use strict';
// connect(): a connection with a lifecycle. It resolves with a DeviceConnection,
// an EventEmitter over one TandemConnection that says when the device or the
// network ended it, and that carries many streams over its one tunnel.
const { EventEmitter } = require('node:events');
const net = require('node:net');
const { slots } = require('./connect-slots.js');
const { FingerprintMismatchError, TandemError, abortError, fromAddon, invalidArgument } = require('./errors.js');

const NOT_CONNECTED = 'not connected';
const FINGERPRINT = /^[0-9a-fA-F]{64}$/;
const DEFAULT_TIMEOUT_MS = 15000;

let addon = null;
const binding = () => addon || (addon = require('../index.js'));

const nonEmpty = (v) => typeof v === 'string' && v !== '';

// The connect function, its arguments before the time limit, and a label.
function plan(target) {
  if (target === null || typeof target !== 'object') {
    throw invalidArgument('connect: the target must be an object: { address }, { productId, deviceId } or a scan entry');
  }
  const tandem = binding();
  if (target.address !== undefined) {
    if (!nonEmpty(target.address)) throw invalidArgument('connect: address must be a non-empty string');
    return { fn: tandem.connectToDirectCandidate, args: [target.address], label: target.address };
  }
  const productId = target.productId ?? target.ProductId;
  const deviceId = target.deviceId ?? target.DeviceId;
  if (!nonEmpty(productId) || !nonEmpty(deviceId)) {
    throw invalidArgument('connect: the target needs an address, or a productId and a deviceId (non-empty strings)');
  }
  const label = `${productId}/${deviceId}`;
  const { serverConnectToken: token, serverKey, autoroute, remote = true } = target;
  if (token === undefined && serverKey === undefined) {
    if (autoroute) throw invalidArgument('connect: autoroute needs serverConnectToken and serverKey');
    return { fn: tandem.connectToLocal, args: [productId, deviceId], label };
  }
  if (!nonEmpty(token) || !nonEmpty(serverKey)) {
    throw invalidArgument('connect: serverConnectToken and serverKey must both be non-empty strings');
  }
  if (typeof remote !== 'boolean') throw invalidArgument('connect: remote must be a boolean');
  return autoroute
    ? { fn: tandem.connectAutoroute, args: [productId, deviceId, token, serverKey, remote], label }
    : { fn: tandem.connectToRemote, args: [productId, deviceId, token, serverKey], label: `relay:${label}` };
}

function checkOptions({ timeoutMs = DEFAULT_TIMEOUT_MS, signal, pin, watchIntervalMs = 500 }) {
  if (timeoutMs !== null && (typeof timeoutMs !== 'number' || !(timeoutMs >= 0) || timeoutMs > 2147483647)) {
    throw invalidArgument('connect: timeoutMs must be a number of milliseconds from 0 (no limit) to 2147483647, or null');
  }
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw invalidArgument('connect: signal must be an AbortSignal');
  if (pin !== undefined && (typeof pin !== 'string' || !FINGERPRINT.test(pin))) {
    throw invalidArgument('connect: pin must be a fingerprint of 64 hexadecimal characters');
  }
  if (typeof watchIntervalMs !== 'number' || !(watchIntervalMs > 0)) {
    throw invalidArgument('connect: watchIntervalMs must be a positive number of milliseconds');
  }
  return { timeoutMs: timeoutMs || null, signal, pin: pin && pin.toLowerCase(), watchIntervalMs };
}

// Settles as `promise`, or rejects at once when `signal` aborts; whatever the
// promise still brings after that goes to `late`.
function abortable(promise, signal, late) {
  if (!signal) return promise;
  return new Promise((resolve, reject) => {
    let aborted = false;
    const onAbort = () => { aborted = true; reject(abortError(signal)); };
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then((value) => {
      signal.removeEventListener('abort', onAbort);
      if (aborted) late(value);
      else resolve(value);
    }, (error) => {
      signal.removeEventListener('abort', onAbort);
      if (!aborted) reject(error);
    });
  });
}

/**
 * Connects to `target` and resolves with a DeviceConnection. Every rejection has a `code`; a
 * timeout names the target and the limit.
 */
async function connect(target, options = {}) {
  if (options === null || typeof options !== 'object') throw invalidArgument('connect: options must be an object');
  const { fn, args, label } = plan(target);
  const { timeoutMs, signal, pin, watchIntervalMs } = checkOptions(options);
  const what = `connect to ${label}`;
  const deadline = timeoutMs ? Date.now() + timeoutMs : Infinity;
  const release = await slots.acquire({ signal, deadline, timeoutMs, what });
  let pending;
  try {
    pending = timeoutMs ? fn(...args, Math.max(1, Math.ceil(deadline - Date.now()))) : fn(...args);
  } catch (e) {
    release();
    throw fromAddon(e, what);
  }
  // The worker thread stays taken until the addon answers, abort or not.
  pending.then(release, release);
  let connection;
  try {
    connection = await abortable(pending, signal, (late) => late.close().catch(() => {}));
  } catch (e) {
    throw fromAddon(e, what, { timeoutMs, target: label });
  }
  if (pin && connection.deviceFingerprint !== pin) {
    const error = new FingerprintMismatchError(pin, connection.deviceFingerprint);
    try {
      await connection.close();
    } catch (closeError) {
      error.closeError = closeError;
    }
    throw error;
  }
  return new DeviceConnection(connection, { target: label, watchIntervalMs });
}

class DeviceConnection extends EventEmitter {
  constructor(connection, { target, watchIntervalMs = 500 }) {
    super();
    this.connection = connection;
    this.target = target;
    this._route = connection.route;
    this._state = 'open'; // open | closing | closed
    this._tunnel = null; // { service, port: Promise<number> }
    this._streams = new Set();
    this._users = 0; // streams open or opening on the tunnel
    this._closing = null;
    this._watchIntervalMs = watchIntervalMs;
    // Unreferenced: an open connection alone keeps no process running, as with the addon.
    this._watch = setInterval(() => this._look(), watchIntervalMs);
    this._watch.unref();
  }

  get deviceFingerprint() { return this.connection.deviceFingerprint; }
  get clientFingerprint() { return this.connection.clientFingerprint; }
  get tcpPort() { return this.connection.tcpPort; }
  get route() { return this._state === 'open' ? this.connection.route : NOT_CONNECTED; }
  get closed() { return this._state !== 'open'; }

  _look() {
    if (this._state !== 'open') return;
    let now;
    try {
      now = this.connection.route;
    } catch (e) {
      this._end('error', fromAddon(e, `route of the connection to ${this.target}`));
      return;
    }
    if (now === this._route) return;
    const previous = this._route;
    this._route = now;
    if (now === NOT_CONNECTED) this._end('ended');
    else this.emit('route', now, previous);
  }

  // The device or the network ended the connection (or its route could not be read).
  _end(reason, error) {
    this._state = 'closed';
    clearInterval(this._watch);
    for (const s of this._streams) s.destroy();
    // Releases the library's side of it; nothing is left to wait for.
    this.connection.close().catch(() => {});
    if (error) this.emit('error', error);
    this.emit('close', reason);
  }

  _checkOpen(what) {
    if (this._state !== 'open') {
      return new TandemError('TANDEM_NOT_CONNECTED', `${what}: the connection to ${this.target} is closed`);
    }
    return null;
  }

  _busy(service) {
    return new TandemError('TANDEM_TUNNEL_BUSY',
      `tunnel to "${service}": ${this._users} stream(s) to "${this._tunnel.service}" are open, and a connection has one tunnel; ` +
        'opening another would reset them');
  }

  /** Opens the connection's one tunnel to `service` on 127.0.0.1:`port` (0: a free port); resolves with the port. */
  async openTunnel(service, { port = 0 } = {}) {
    if (!nonEmpty(service)) throw invalidArgument('openTunnel: service must be a non-empty string');
    if (!Number.isInteger(port) || port < 0 || port > 65535) throw invalidArgument('openTunnel: port must be an integer from 0 to 65535');
    const closed = this._checkOpen(`tunnel to "${service}"`);
    if (closed) throw closed;
    if (this._users > 0) throw this._busy(service);
    return this._open(service, port);
  }

  _open(service, port) {
    const tunnel = { service, port: null };
    tunnel.port = this.connection.openTcpTunnel(service, port).catch((e) => {
      if (this._tunnel === tunnel) this._tunnel = null;
      throw fromAddon(e, `tunnel to "${service}"`);
    });
    this._tunnel = tunnel;
    return tunnel.port;
  }

  /** Closes the tunnel and the streams through it. */
  async closeTunnel() {
    this._tunnel = null;
    for (const s of this._streams) s.destroy();
    try {
      await this.connection.closeTcpTunnel();
    } catch (e) {
      throw fromAddon(e, 'close of the tunnel');
    }
  }

  /**
   * A Duplex to the device's service `service`: a TCP connection through the connection's tunnel,
   * opened once per service and shared by every stream to it.
   */
  async openStream(service) {
    if (!nonEmpty(service)) throw invalidArgument('openStream: service must be a non-empty string');
    const closed = this._checkOpen(`stream to "${service}"`);
    if (closed) throw closed;
    if (this._tunnel && this._tunnel.service !== service && this._users > 0) throw this._busy(service);
    this._users += 1;
    let socket = null;
    try {
      const port = await (this._tunnel && this._tunnel.service === service ? this._tunnel.port : this._open(service, 0));
      const again = this._checkOpen(`stream to "${service}"`);
      if (again) throw again;
      socket = await new Promise((resolve, reject) => {
        const s = net.connect({ host: '127.0.0.1', port });
        s.once('connect', () => { s.removeListener('error', reject); resolve(s); });
        s.once('error', reject);
      });
    } catch (e) {
      this._users -= 1;
      if (e.code && e.code.startsWith('TANDEM_')) throw e;
      throw new TandemError('TANDEM_NETWORK_ERROR', `stream to "${service}": ${e.message}`, { cause: e });
    }
    this._streams.add(socket);
    socket.once('close', () => {
      this._streams.delete(socket);
      this._users -= 1;
    });
    return socket;
  }

  /** Closes the streams, the tunnel and the connection; emits "close" with "closed". */
  close() {
    if (this._state === 'closed') return Promise.resolve();
    if (this._closing) return this._closing;
    this._state = 'closing';
    clearInterval(this._watch);
    for (const s of this._streams) s.destroy();
    this._closing = this.connection.close().then(() => {
      this._state = 'closed';
      this.emit('close', 'closed');
    }, (e) => {
      // The addon keeps what it could not close; a later close() tries again.
      this._closing = null;
      this._state = 'open';
      this._watch = setInterval(() => this._look(), this._watchIntervalMs);
      this._watch.unref();
      throw fromAddon(e, `close of the connection to ${this.target}`);
    });
    return this._closing;
  }
}

module.exports = { connect, DeviceConnection, DEFAULT_TIMEOUT_MS };
