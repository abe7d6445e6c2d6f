// Types of tandem5-vorel/helpers. Times are milliseconds.
/// <reference types="node" />
import { EventEmitter } from 'node:events';
import type { Socket } from 'node:net';
import type { Route, ScanEntry, ScanResult, TandemConnection } from './index';

/** What `discover` and `watchDevices` poll: the addon's three scan functions, or a stand-in with the same shape. */
export interface Scanner {
  startScan(): void;
  stopScan(): void;
  getScanResult(): ScanResult;
}

export interface DiscoverOptions {
  /** Ends discovery after this long; without it, discovery runs until aborted or the loop is left. */
  timeoutMs?: number | null;
  signal?: AbortSignal;
  /** How often the results are read (default 250). */
  intervalMs?: number;
  /** Defaults to the addon. */
  scanner?: Scanner;
}

/**
 * Yields each device when it appears (again after it went away and came back). The process's one
 * scan is shared by every discover() and watchDevices(): the first user starts it (which empties
 * its results), the last one to end stops it.
 */
export function discover(options?: DiscoverOptions): AsyncGenerator<ScanEntry, void, undefined>;

export interface WatchDevicesOptions {
  /** How often the results are read (default 250). */
  intervalMs?: number;
  /** Ends the watch when it aborts. */
  signal?: AbortSignal;
  /** Defaults to the addon. */
  scanner?: Scanner;
}

/** The events of a DeviceWatcher, with their arguments. */
export interface DeviceWatcherEvents {
  up: [device: ScanEntry];
  down: [device: ScanEntry];
  name: [device: ScanEntry, previousName: string];
  /** The scanner failed (a TandemError), or a listener threw (its own error); 'end' follows. */
  error: [error: unknown];
  end: [];
}

/** Arrivals and departures on the shared scan, as events. */
export class DeviceWatcher extends EventEmitter<DeviceWatcherEvents> {
  private constructor();
  /** The devices present at the last read. */
  readonly devices: ScanEntry[];
  readonly stopped: boolean;
  /** Ends the watch (then 'end'); the scan stops when its last user ends. */
  stop(): void;
}

/** Watches devices come ('up'), go ('down') and change their name ('name'). */
export function watchDevices(options?: WatchDevicesOptions): DeviceWatcher;

/** The codes of the helpers' errors; each stands for one cause. */
export type TandemErrorCode =
  | 'TANDEM_TIMED_OUT'
  | 'TANDEM_NOT_FOUND'
  | 'TANDEM_REFUSED'
  | 'TANDEM_HANDSHAKE_FAILED'
  | 'TANDEM_WRONG_DEVICE'
  | 'TANDEM_FINGERPRINT_MISMATCH'
  | 'TANDEM_PROTOCOL_ERROR'
  | 'TANDEM_UNKNOWN_SERVICE'
  | 'TANDEM_PORT_IN_USE'
  | 'TANDEM_TUNNEL_BUSY'
  | 'TANDEM_NO_RELAY'
  | 'TANDEM_RELAY_UNREACHABLE'
  | 'TANDEM_SERVER_KEY_REJECTED'
  | 'TANDEM_TOKEN_REJECTED'
  | 'TANDEM_NOT_ATTACHED'
  | 'TANDEM_DEVICE_BUSY'
  | 'TANDEM_STREAM_REFUSED'
  | 'TANDEM_NOT_CONNECTED'
  | 'TANDEM_CONNECTION_CLOSED'
  | 'TANDEM_NO_CHANNELS'
  | 'TANDEM_CHANNEL_DISABLED'
  | 'TANDEM_NO_NETWORK'
  | 'TANDEM_NETWORK_ERROR'
  | 'TANDEM_HOST_UNREACHABLE'
  | 'TANDEM_CONNECTION_RESET'
  | 'TANDEM_NAME_NOT_FOUND'
  | 'TANDEM_CERTIFICATE_REJECTED'
  | 'TANDEM_INVALID_ARGUMENT'
  | 'TANDEM_INVALID_STATE'
  | 'TANDEM_STOPPED'
  | 'TANDEM_ABORTED'
  | 'TANDEM_ERROR'
  /** A `signal` aborted (an AbortError). */
  | 'ABORT_ERR';

/** The fields a TandemError may carry besides its code and message. */
export interface TandemErrorDetails {
  cause?: unknown;
  target?: string;
  timeoutMs?: number;
  localStatus?: string;
  remoteStatus?: string;
}

/**
 * A failure of a helper: every error they raise is one (or a subclass: FingerprintMismatchError,
 * AbortError), except bad arguments, which are TypeErrors with the code TANDEM_INVALID_ARGUMENT.
 * `cause` is the addon's own Error, whose message is unchanged, or an abort's reason.
 */
export class TandemError extends Error {
  constructor(code: TandemErrorCode, message: string, details?: TandemErrorDetails);
  /** "TandemError", or the subclass's name. */
  readonly name: string;
  readonly code: TandemErrorCode;
  /** The label of the target ("127.0.0.2", "oven/kitchen-1", "relay:oven/kitchen-1"), for a connect. */
  readonly target?: string;
  /** The caller's time limit, when it was what ran out. */
  readonly timeoutMs?: number;
  /** The two channel statuses when no channel could be made. */
  readonly localStatus?: string;
  readonly remoteStatus?: string;
}

/** Where `connect` goes: an address, a device on the LAN (a scan entry too), or a device through the relay. */
export type ConnectTarget =
  | { address: string }
  | { productId: string; deviceId: string }
  | { ProductId: string; DeviceId: string }
  | { productId: string; deviceId: string; serverConnectToken: string; serverKey: string; autoroute?: false }
  | {
      productId: string;
      deviceId: string;
      serverConnectToken: string;
      serverKey: string;
      /** The library chooses: the LAN and, when `remote` (default true), the relay. */
      autoroute: true;
      remote?: boolean;
    };

export interface ConnectOptions {
  /** For the whole connect, queueing included (default 15000; 0 or null: the library's own bounds only). */
  timeoutMs?: number | null;
  /**
   * Aborting rejects at once with an AbortError (code "ABORT_ERR", the signal's reason as `cause` and in
   * the message); a connection that still comes is closed.
   */
  signal?: AbortSignal;
  /** The device's fingerprint; another one is refused with TANDEM_FINGERPRINT_MISMATCH. */
  pin?: string;
  /** How often the route is read to notice the end (default 500). */
  watchIntervalMs?: number;
}

/**
 * An abort of a `signal`: name "AbortError" and code "ABORT_ERR" as Node's own, the reason as `cause`,
 * its message in the error's ("connect to 127.0.0.2 was aborted: user gave up").
 */
export class AbortError extends TandemError {
  constructor(what: string, reason?: unknown);
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
}

/** The route as a value: through the relay, direct (a direct candidate or the LAN), or none. */
export type RouteKind = 'direct' | 'relay' | 'none';

/** Why a DeviceConnection closed: the application closed it, the device or the network ended it, or its route could not be read. */
export type CloseReason = 'closed' | 'ended' | 'error';

export interface DeviceConnectionEvents {
  close: [reason: CloseReason];
  route: [route: Route, previous: Route];
  error: [error: TandemError];
}

/** A connection with a lifecycle, as `connect` resolves it. */
export class DeviceConnection extends EventEmitter<DeviceConnectionEvents> {
  private constructor();
  /** The addon's connection underneath. */
  readonly connection: TandemConnection;
  readonly target: string;
  readonly deviceFingerprint: string;
  readonly clientFingerprint: string;
  readonly tcpPort: number;
  readonly route: Route;
  readonly routeKind: RouteKind;
  /** True once closed or ended. */
  readonly closed: boolean;
  /**
   * A tunnel to `service` on 127.0.0.1:`port` (0: a free one); resolves with the port. While it is
   * open the process keeps running, unless unref() was called.
   */
  openTunnel(service: string, options?: { port?: number }): Promise<number>;
  /** Closes the tunnels of openTunnel (only the one to `service`, when given) and their streams. */
  closeTunnel(service?: string): Promise<void>;
  /** A socket to the device's service; streams to one service share a tunnel, another service gets a connection of its own. */
  openStream(service: string): Promise<Socket>;
  /** An open tunnel no longer keeps the process running. */
  unref(): this;
  /** An open tunnel keeps the process running again (the default). */
  ref(): this;
  /** Closes streams, tunnel and connection; "close" follows with "closed". */
  close(): Promise<void>;
}

/** Connects and resolves with a DeviceConnection; every rejection carries a `code`. */
export function connect(target: ConnectTarget, options?: ConnectOptions): Promise<DeviceConnection>;

/** A device that showed another fingerprint than the pinned one. */
export class FingerprintMismatchError extends TandemError {
  constructor(expected: string, actual: string | null);
  readonly name: 'FingerprintMismatchError';
  readonly code: 'TANDEM_FINGERPRINT_MISMATCH';
  /** The pinned fingerprint, lowercased. */
  readonly expected: string;
  /** What the device presented. */
  readonly actual: string | null;
  /** Set when closing the refused connection failed as well. */
  closeError?: unknown;
}

/**
 * `connectFn(...args)`, resolved only when the device's fingerprint equals `expectedFingerprint`
 * (64 hex characters, any case); otherwise the connection is closed and the promise rejects with a
 * FingerprintMismatchError.
 */
export function connectPinned<A extends unknown[]>(
  connectFn: (...args: A) => Promise<TandemConnection>,
  args: A,
  expectedFingerprint: string,
): Promise<TandemConnection>;

/** Anything with a `route` to read; a TandemConnection in practice. */
export interface RouteSource {
  readonly route: Route | null;
}

export interface WatchRouteOptions {
  /** How often the route is read (default 1000). */
  intervalMs?: number;
  signal?: AbortSignal;
  onChange?: (route: Route | null, previous: Route | null) => void;
}

export interface RouteWatch {
  /** The route as last read. */
  readonly route: Route | null;
  /** Resolves with the last route when the watch ends; rejects when reading the route or onChange threw. */
  readonly done: Promise<Route | null>;
  stop(): void;
}

/** Reports route changes; ends on `stop()`, on abort, or after reporting "not connected". */
export function watchRoute(connection: RouteSource, options?: WatchRouteOptions): RouteWatch;
