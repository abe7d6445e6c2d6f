// Types of tandem5-vorel/helpers. Times are milliseconds.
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

/** Arrivals and departures on the shared scan, as events. */
export class DeviceWatcher {
  /** The devices present at the last read. */
  readonly devices: ScanEntry[];
  readonly stopped: boolean;
  /** Ends the watch (then 'end'); the scan stops when its last user ends. */
  stop(): void;
  on(event: 'up' | 'down', listener: (device: ScanEntry) => void): this;
  on(event: 'name', listener: (device: ScanEntry, previousName: string) => void): this;
  on(event: 'error', listener: (error: unknown) => void): this;
  on(event: 'end', listener: () => void): this;
  once(event: 'up' | 'down', listener: (device: ScanEntry) => void): this;
  once(event: 'name', listener: (device: ScanEntry, previousName: string) => void): this;
  once(event: 'error', listener: (error: unknown) => void): this;
  once(event: 'end', listener: () => void): this;
  off(event: 'up' | 'down' | 'name' | 'error' | 'end', listener: (...args: any[]) => void): this;
}

/** Watches devices come ('up'), go ('down') and change their name ('name'). */
export function watchDevices(options?: WatchDevicesOptions): DeviceWatcher;

export class FingerprintMismatchError extends Error {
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
