// Types of the native addon tandem5-vorel. Times are milliseconds.

/** One discovered device, as `getScanResult` gives it; can be passed to `connectToFoundDevice` unchanged. */
export interface ScanEntry {
  DeviceId: string;
  ProductId: string;
  /** The device's "device_name" text item, or "default device name" when it announces none. */
  DeviceName: string;
}

/**
 * The devices found since the last `startScan`, keyed by device id. Two devices with the same
 * device id share one key: the one with the greater product id is the one kept.
 */
export type ScanResult = Record<string, ScanEntry>;

/** What `connectToFoundDevice` needs: own or inherited string properties "ProductId" and "DeviceId". */
export interface FoundDevice {
  ProductId: string;
  DeviceId: string;
}

export type RelayRoute = 'relay connection';
export type DirectRoute =
  'The connection is a direct connection. The underlying channel is either p2p, local or a direct candidate.';
export type NotConnectedRoute = 'not connected';
export type Route = RelayRoute | DirectRoute | NotConnectedRoute;

/**
 * A time limit for the connect step, given after the required arguments: a positive number of
 * milliseconds (the fraction is dropped), or 0 or null for no limit; leaving it out is no limit
 * too. The addon refuses a negative number and an explicit `undefined` with a TypeError, so
 * `undefined` is not a ConnectTimeout.
 */
export type ConnectTimeout = number | null;

/** Empties the results and starts discovering devices (mDNS); a running scan starts over. Arguments are ignored. */
export function startScan(...ignored: unknown[]): void;
/** Stops discovery; the results stay. Arguments are ignored. */
export function stopScan(...ignored: unknown[]): void;
/** A new object with the devices found since the last `startScan`. Arguments are ignored. */
export function getScanResult(...ignored: unknown[]): ScanResult;

/**
 * The methods of a connection object. Calls on one connection run one at a time, in the order they
 * were made. Called with arguments that do not fit, they return null at run time instead of a
 * promise; these types refuse such calls.
 */
export interface TandemConnectionMethods {
  /**
   * Opens the one tunnel of this connection to the device's service `service`, listening on
   * 127.0.0.1:`localPort` (0 or none: a free port), and resolves with the local port. A tunnel that
   * is already open is replaced, and the TCP connections through it are reset. Rejects with
   * "Could not open a tunnel to the service <service> error: <reason>".
   */
  openTcpTunnel(service: string): Promise<number>;
  openTcpTunnel(service: string, localPort: number): Promise<number>;

  /** Closes the tunnel; resolves at once when there is none. */
  closeTcpTunnel(): Promise<void>;

  /** Closes the tunnel, then the connection. A second close resolves without effect. */
  close(): Promise<void>;
}

/** One connection to a device, as the connect functions resolve it. */
export interface TandemConnection extends TandemConnectionMethods {
  /** The device's fingerprint (64 lowercase hex characters); "" once closed. */
  readonly deviceFingerprint: string;
  /** This connection's own client fingerprint; "" once closed. */
  readonly clientFingerprint: string;
  /** The tunnel's local port on 127.0.0.1; 0 without a tunnel and once closed. */
  readonly tcpPort: number;
  /** How the connection runs; "not connected" once the device or the network ended it, or it was closed. */
  readonly route: Route;
}

/**
 * What `new TandemConnection()` makes: an object with no connection behind it, whose accessors
 * are all null. `close()` and `closeTcpTunnel()` resolve; `openTcpTunnel` rejects.
 */
export interface EmptyTandemConnection extends TandemConnectionMethods {
  readonly deviceFingerprint: null;
  readonly clientFingerprint: null;
  readonly tcpPort: null;
  readonly route: null;
}

export interface TandemConnectionConstructor {
  /**
   * Connection objects come from the connect functions; `new` makes an empty one. With any
   * argument the constructor throws TypeError "Napi_tandem_connection constructor requires NO
   * arguments".
   */
  new (): EmptyTandemConnection;
  readonly prototype: TandemConnection;
}

/** The class of connection objects, for `instanceof`. */
export const TandemConnection: TandemConnectionConstructor;

/**
 * The optional time limit after a connect function's required arguments: nothing, or one
 * ConnectTimeout (a rest tuple rather than an optional parameter, which would admit `undefined`).
 */
export type TimeoutArgument = [] | [timeoutMs: ConnectTimeout];

/** Connects to the device at `address` (an IP address, or a name for the system resolver), port 5592. */
export function connectToDirectCandidate(address: string, ...timeout: TimeoutArgument): Promise<TandemConnection>;

/** Finds the device on the local network (mDNS) and connects to it. */
export function connectToLocal(productId: string, deviceId: string, ...timeout: TimeoutArgument): Promise<TandemConnection>;

/** As `connectToLocal`, with an entry of `getScanResult`. */
export function connectToFoundDevice(device: FoundDevice, ...timeout: TimeoutArgument): Promise<TandemConnection>;

/** Connects through the relay named by the environment variable TANDEM_RELAY. */
export function connectToRemote(
  productId: string,
  deviceId: string,
  serverConnectToken: string,
  serverKey: string,
  ...timeout: TimeoutArgument
): Promise<TandemConnection>;

/** Lets the library choose: the local network and, when `remoteEnabled`, the relay as well. */
export function connectAutoroute(
  productId: string,
  deviceId: string,
  serverConnectToken: string,
  serverKey: string,
  remoteEnabled: boolean,
  ...timeout: TimeoutArgument
): Promise<TandemConnection>;
