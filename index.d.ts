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
 * A time limit for the connect step: a positive number of milliseconds (the fraction is dropped),
 * or 0, null or nothing for no limit. A negative number or `undefined` given explicitly is refused
 * with a TypeError.
 */
export type ConnectTimeout = number | null;

/** Empties the results and starts discovering devices (mDNS); a running scan starts over. Arguments are ignored. */
export function startScan(...ignored: unknown[]): void;
/** Stops discovery; the results stay. Arguments are ignored. */
export function stopScan(...ignored: unknown[]): void;
/** A new object with the devices found since the last `startScan`. Arguments are ignored. */
export function getScanResult(...ignored: unknown[]): ScanResult;

/**
 * One connection to a device, made by the connect functions. Calls on one connection run one at a
 * time, in the order they were made.
 */
export class TandemConnection {
  /**
   * Connection objects come from the connect functions. `new TandemConnection()` makes an empty
   * object whose accessors are all null; with any argument the constructor throws
   * TypeError "Napi_tandem_connection constructor requires NO arguments".
   */
  constructor();

  /** The device's fingerprint (64 lowercase hex characters); "" once closed; null on an empty object. */
  readonly deviceFingerprint: string | null;
  /** This connection's own client fingerprint; "" once closed; null on an empty object. */
  readonly clientFingerprint: string | null;
  /** The tunnel's local port on 127.0.0.1, 0 without a tunnel; null on an empty object. */
  readonly tcpPort: number | null;
  /** How the connection runs; "not connected" once the device ended it or it was closed; null on an empty object. */
  readonly route: Route | null;

  /**
   * Opens the one tunnel of this connection to the device's service `service`, listening on
   * 127.0.0.1:`localPort` (0 or none: a free port), and resolves with the local port. A tunnel that
   * is already open is replaced. Rejects with "Could not open a tunnel to the service <service>
   * error: <reason>".
   */
  openTcpTunnel(service: string, localPort?: number): Promise<number>;
  /** With arguments of another number or type: null, and nothing is started. */
  openTcpTunnel(...wrongArguments: unknown[]): null;

  /** Closes the tunnel; resolves at once when there is none. */
  closeTcpTunnel(): Promise<void>;
  /** With any argument: null, and nothing is started. */
  closeTcpTunnel(...wrongArguments: unknown[]): null;

  /** Closes the tunnel, then the connection. A second close resolves without effect. */
  close(): Promise<void>;
  /** With any argument: null, and nothing is started. */
  close(...wrongArguments: unknown[]): null;
}

/** Connects to the device at `ipAddress`, port 5592. */
export function connectToDirectCandidate(ipAddress: string, timeoutMs?: ConnectTimeout): Promise<TandemConnection>;

/** Finds the device on the local network (mDNS) and connects to it. */
export function connectToLocal(productId: string, deviceId: string, timeoutMs?: ConnectTimeout): Promise<TandemConnection>;

/** As `connectToLocal`, with an entry of `getScanResult`. */
export function connectToFoundDevice(device: FoundDevice, timeoutMs?: ConnectTimeout): Promise<TandemConnection>;

/** Connects through the relay named by the environment variable TANDEM_RELAY. */
export function connectToRemote(
  productId: string,
  deviceId: string,
  serverConnectToken: string,
  serverKey: string,
  timeoutMs?: ConnectTimeout,
): Promise<TandemConnection>;

/** Lets the library choose: the local network and, when `remoteEnabled`, the relay as well. */
export function connectAutoroute(
  productId: string,
  deviceId: string,
  serverConnectToken: string,
  serverKey: string,
  remoteEnabled: boolean,
  timeoutMs?: ConnectTimeout,
): Promise<TandemConnection>;
