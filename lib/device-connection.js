'use strict';
// connect(): a connection with a lifecycle. It resolves with a DeviceConnection,
// an EventEmitter over one TandemConnection that says when the device or the
// network ended it, and that carries streams and tunnels to its services. The
// binding has one tunnel per connection, so a service beyond the first in use
// at once gets a connection of its own to the same device.
const { EventEmitter } = require('node:events');
const net = require('node:net');
const { slots } = require('./connect-slots.js');
const { FingerprintMismatchError, TandemError, abortError, fromAddon, invalidArgument } = require('./errors.js');
const { routeKindOf } = require('./route-kind.js');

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
function abortable(promise, signal, late, what) {
  if (!signal) return promise;
  return new Promise((resolve, reject) => {
    let aborted = false;
    const onAbort = () => { aborted = true; reject(abortError(signal, what)); };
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

// One connect of the addon within the helpers' share of the worker pool; the
// device must show `pin` when one is given.
async function dial({ fn, args, label }, { timeoutMs, signal, pin }) {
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
    connection = await abortable(pending, signal, (late) => late.close().catch(() => {}), what);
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
  return connection;
}

/**
 * Connects to `target` and resolves with a DeviceConnection. Every rejection is a TandemError
 * (bad arguments: a TypeError); a timeout names the target and the limit.
 */
async function connect(target, options = {}) {
  if (options === null || typeof options !== 'object') throw invalidArgument('connect: options must be an object');
  const planned = plan(target);
  const { timeoutMs, signal, pin, watchIntervalMs } = checkOptions(options);
  const connection = await dial(planned, { timeoutMs, signal, pin });
  // A further connection for another service goes to the same device: pinned to what this one showed.
  const again = () => dial(planned, { timeoutMs, pin: connection.deviceFingerprint });
  return new DeviceConnection(connection, { target: planned.label, watchIntervalMs, again });
}

// Whether a stream still uses its tunnel: one that has ended both ways, or is
// destroyed, is done even before its "close" comes.
const inUse = (socket) => !socket.destroyed && !(socket.readableEnded && socket.writableFinished);

// A connection of the DeviceConnection with its one tunnel: the first is the
// connection `connect` made, the others are made for further services.
class Lane {
  constructor(connection) {
    this.connection = connection; // a TandemConnection, or a promise of one
    this.service = null;
    this.port = null; // a promise of the tunnel's local port
    this.held = false; // the application opened this tunnel (openTunnel)
    this.opening = 0; // streams on their way
    this.streams = new Set();
  }

  get busy() {
    if (this.held || this.opening > 0) return true;
    for (const s of this.streams) if (inUse(s)) return true;
    return false;
  }

  // Whether its connection is there and ended (or its route cannot be read).
  get ended() {
    if (typeof this.connection.then === 'function') return false;
    try {
      return this.connection.route === NOT_CONNECTED;
    } catch {
      return true;
    }
  }

  destroyStreams() {
    for (const s of this.streams) s.destroy();
  }
}

const noop = () => {};

class DeviceConnection extends EventEmitter {
  constructor(connection, { target, watchIntervalMs = 500, again = null }) {
    super();
    this.connection = connection;
    this.target = target;
    this._again = again;
    this._route = connection.route;
    this._state = 'open'; // open | closing | closed
    this._primary = new Lane(connection);
    this._lanes = [this._primary];
    this._closing = null;
    this._watchIntervalMs = watchIntervalMs;
    this._refed = true;
    this._keepAlive = null;
    // The route watch alone keeps no process running; an open tunnel does (see _hold).
    this._watch = setInterval(() => this._look(), watchIntervalMs);
    this._watch.unref();
  }

  get deviceFingerprint() { return this.connection.deviceFingerprint; }
  get clientFingerprint() { return this.connection.clientFingerprint; }
  get tcpPort() { return this.connection.tcpPort; }
  get route() { return this._state === 'open' ? this.connection.route : NOT_CONNECTED; }
  /** The route as a value: "direct", "relay" or "none". */
  get routeKind() { return routeKindOf(this.route); }
  get closed() { return this._state !== 'open'; }

  /** Lets the process end while a tunnel of this connection is open, as net.Server's unref() does. */
  unref() {
    this._refed = false;
    this._hold();
    return this;
  }

  /** Undoes unref(): an open tunnel keeps the process running again. */
  ref() {
    this._refed = true;
    this._hold();
    return this;
  }

  // A tunnel that the application opened keeps the process alive, as a
  // listening server does, until it closes or the connection ends.
  _hold() {
    const wanted = this._refed && this._state === 'open' && this._lanes.some((l) => l.held);
    if (wanted && !this._keepAlive) this._keepAlive = setInterval(noop, 0x7fffffff);
    else if (!wanted && this._keepAlive) {
      clearInterval(this._keepAlive);
      this._keepAlive = null;
    }
  }

  _look() {
    if (this._state !== 'open') return;
    let now;
    try {
      now = this.connection.route;
    } catch (e) {
      this._end('error', fromAddon(e, `route of the connection to ${this.target}`));
      return;
    }
    for (const lane of this._lanes) if (lane !== this._primary && lane.ended) this._drop(lane);
    if (now === this._route) return;
    const previous = this._route;
    this._route = now;
    if (now === NOT_CONNECTED) this._end('ended');
    else this.emit('route', now, previous);
  }

  // A stream that went away may mean that its connection did: look at once.
  _soon() {
    if (this._lookSoon || this._state !== 'open') return;
    this._lookSoon = setImmediate(() => {
      this._lookSoon = null;
      this._look();
    });
  }

  // A further connection that ended by itself: its streams end, and its service gets another.
  _drop(lane) {
    this._lanes = this._lanes.filter((l) => l !== lane);
    lane.destroyStreams();
    Promise.resolve(lane.connection).then((c) => c.close()).catch(noop);
    this._hold();
  }

  // The device or the network ended the connection (or its route could not be read).
  _end(reason, error) {
    this._state = 'closed';
    this._stopWatching();
    const lanes = this._lanes;
    for (const lane of lanes) lane.destroyStreams();
    // Releases the library's side of them; nothing is left to wait for.
    for (const lane of lanes) Promise.resolve(lane.connection).then((c) => c.close()).catch(noop);
    if (error) this.emit('error', error);
    this.emit('close', reason);
  }

  _stopWatching() {
    clearInterval(this._watch);
    clearImmediate(this._lookSoon);
    this._lookSoon = null;
    this._hold();
  }

  _checkOpen(what) {
    if (this._state !== 'open') {
      return new TandemError('TANDEM_NOT_CONNECTED', `${what}: the connection to ${this.target} is closed`);
    }
    return null;
  }

  // The lane whose tunnel goes to `service` at `port` (0: any), else a free
  // one moved there, else a new connection. Synchronous up to the open, so that
  // streams asked for at once share one lane.
  _laneFor(service, port) {
    const fits = (l) => l.service === service && (port === 0 || l.requestedPort === port);
    const found = this._lanes.find(fits);
    if (found) return found;
    let lane = this._lanes.find((l) => !l.busy);
    if (!lane) {
      if (!this._again) throw this._busy(service);
      const pending = this._again();
      lane = new Lane(pending);
      this._lanes.push(lane);
      pending.then((c) => {
        if (this._lanes.includes(lane)) lane.connection = c;
        else c.close().catch(noop);
      }, () => {});
    }
    this._openOn(lane, service, port);
    return lane;
  }

  _busy(service) {
    return new TandemError('TANDEM_TUNNEL_BUSY',
      `tunnel to "${service}": the tunnel of the connection is in use, and a connection has one tunnel`);
  }

  _openOn(lane, service, port) {
    lane.destroyStreams();
    lane.service = service;
    lane.requestedPort = port;
    const opened = Promise.resolve(lane.connection)
      .then((c) => c.openTcpTunnel(service, port).catch((e) => { throw fromAddon(e, `tunnel to "${service}"`); }));
    lane.port = opened;
    opened.catch(() => {
      if (lane.port !== opened) return;
      lane.service = null;
      lane.port = null;
      // A further connection that failed to come, or to open, goes; the first stays.
      if (lane !== this._primary) this._drop(lane);
    });
    return opened;
  }

  /**
   * A tunnel to `service` on 127.0.0.1:`port` (0: a free port) for other programs; resolves with
   * the port. While it is open the process keeps running (see unref()).
   */
  async openTunnel(service, { port = 0 } = {}) {
    if (!nonEmpty(service)) throw invalidArgument('openTunnel: service must be a non-empty string');
    if (!Number.isInteger(port) || port < 0 || port > 65535) throw invalidArgument('openTunnel: port must be an integer from 0 to 65535');
    const closed = this._checkOpen(`tunnel to "${service}"`);
    if (closed) throw closed;
    const lane = this._laneFor(service, port);
    lane.held = true;
    this._hold();
    try {
      const opened = await lane.port;
      const again = this._checkOpen(`tunnel to "${service}"`);
      if (again) throw again;
      return opened;
    } catch (e) {
      lane.held = false;
      this._hold();
      throw e;
    }
  }

  /** Closes the tunnels opened with openTunnel (only the one to `service`, when given) and the streams through them. */
  async closeTunnel(service) {
    if (service !== undefined && !nonEmpty(service)) throw invalidArgument('closeTunnel: service must be a non-empty string');
    const lanes = this._lanes.filter((l) => l.held && (service === undefined || l.service === service));
    for (const lane of lanes) {
      lane.held = false;
      lane.service = null;
      lane.port = null;
      lane.destroyStreams();
    }
    this._hold();
    try {
      await Promise.all(lanes.map((l) => Promise.resolve(l.connection).then((c) => c.closeTcpTunnel())));
    } catch (e) {
      throw fromAddon(e, 'close of the tunnel');
    }
  }

  /**
   * A Duplex to the device's service `service`: a TCP connection through a tunnel to it, opened
   * once per service and shared by every stream to it.
   */
  async openStream(service) {
    if (!nonEmpty(service)) throw invalidArgument('openStream: service must be a non-empty string');
    const closed = this._checkOpen(`stream to "${service}"`);
    if (closed) throw closed;
    const lane = this._laneFor(service, 0);
    lane.opening += 1;
    let socket = null;
    try {
      const port = await lane.port;
      const again = this._checkOpen(`stream to "${service}"`);
      if (again) throw again;
      socket = await new Promise((resolve, reject) => {
        const s = net.connect({ host: '127.0.0.1', port });
        s.once('connect', () => { s.removeListener('error', reject); resolve(s); });
        s.once('error', reject);
      });
    } catch (e) {
      if (e instanceof TandemError || e instanceof TypeError) throw e;
      throw new TandemError('TANDEM_NETWORK_ERROR', `stream to "${service}": ${e.message}`, { cause: e });
    } finally {
      lane.opening -= 1;
    }
    lane.streams.add(socket);
    socket.once('close', () => {
      lane.streams.delete(socket);
      this._soon();
    });
    return socket;
  }

  /** Closes the streams, the tunnels and the connections; emits "close" with "closed". */
  close() {
    if (this._state === 'closed') return Promise.resolve();
    if (this._closing) return this._closing;
    this._state = 'closing';
    this._stopWatching();
    const [, ...others] = this._lanes;
    for (const lane of this._lanes) lane.destroyStreams();
    this._lanes = [this._primary];
    this._primary.held = false;
    this._primary.service = null;
    // The further connections close beside the first; their failures are theirs.
    const closeOthers = Promise.all(others.map((l) => Promise.resolve(l.connection).then((c) => c.close()).catch(noop)));
    this._closing = Promise.all([this.connection.close(), closeOthers]).then(() => {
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
