// Compiled with tsc --noEmit by test/types.test.js, never run. Each @ts-expect-error line
// must be refused by the types; everything else must be accepted.
import tandem = require('tandem5-vorel');
import helpers = require('tandem5-vorel/helpers');
import type { Route, ScanEntry, TandemConnection } from 'tandem5-vorel';

async function main(): Promise<void> {
  tandem.startScan();
  const found = tandem.getScanResult();
  tandem.stopScan();
  for (const entry of Object.values(found)) {
    const e: ScanEntry = entry;
    const name: string = e.DeviceName;
    const connection = await tandem.connectToFoundDevice(entry, 5000);
    use(connection, name);
  }
  // @ts-expect-error: scan entries have no lower-case members
  found['d'].deviceId;

  const direct: TandemConnection = await tandem.connectToDirectCandidate('127.0.0.1');
  await tandem.connectToDirectCandidate('127.0.0.1', null);
  await tandem.connectToLocal('product', 'device', 2000);
  await tandem.connectToRemote('product', 'device', 'token', 'key');
  await tandem.connectAutoroute('product', 'device', 'token', 'key', false, 1000);
  // @ts-expect-error: the time limit is a number
  await tandem.connectToLocal('product', 'device', '2000');
  // @ts-expect-error: remoteEnabled is a boolean
  await tandem.connectAutoroute('product', 'device', 'token', 'key', 'true');
  // @ts-expect-error: connectToRemote needs four strings
  await tandem.connectToRemote('product', 'device', 'token');
  // @ts-expect-error: a found device has ProductId and DeviceId
  await tandem.connectToFoundDevice({ ProductId: 'p' });
  use(direct, '');
}

function use(connection: TandemConnection, _name: string): void {
  // Accessors can be null (an object made with new) and are read-only.
  const fingerprint: string | null = connection.deviceFingerprint;
  const client: string | null = connection.clientFingerprint;
  const port: number | null = connection.tcpPort;
  const route: Route | null = connection.route;
  // @ts-expect-error: may be null
  const strict: string = connection.deviceFingerprint;
  // @ts-expect-error: read-only
  connection.tcpPort = 1;
  if (route === 'relay connection' || route === 'not connected') void route;
  // @ts-expect-error: not one of the route texts
  if (route === 'direct') void route;

  const opened: Promise<number> = connection.openTcpTunnel('http');
  const openedOnPort: Promise<number> = connection.openTcpTunnel('http', 8080);
  const closed: Promise<void> = connection.closeTcpTunnel();
  const done: Promise<void> = connection.close();
  // Wrong arguments give null, not a promise.
  const wrong: null = connection.openTcpTunnel(80);
  const wrongPort: null = connection.openTcpTunnel('http', '8080');
  const wrongClose: null = connection.close(1);
  // @ts-expect-error: a right call is a promise, not null
  const notNull: null = connection.openTcpTunnel('http');
  void [fingerprint, client, port, strict, opened, openedOnPort, closed, done, wrong, wrongPort, wrongClose, notNull];

  const empty = new tandem.TandemConnection();
  void empty.route;
  // @ts-expect-error: the constructor takes no arguments
  new tandem.TandemConnection(1);
}

async function withHelpers(): Promise<void> {
  const abort = new AbortController();
  const watcher = helpers.watchDevices({ intervalMs: 100, signal: abort.signal });
  watcher.on('up', (d: ScanEntry) => void d.DeviceId).on('name', (d: ScanEntry, previous: string) => void [d, previous]);
  const present: ScanEntry[] = watcher.devices;
  void present;
  // @ts-expect-error: no such event
  watcher.on('gone', () => {});
  watcher.stop();
  for await (const device of helpers.discover({ timeoutMs: 3000, signal: abort.signal })) {
    const pinned = await helpers.connectPinned(tandem.connectToFoundDevice, [device, 5000], 'ab'.repeat(32));
    const watch = helpers.watchRoute(pinned, {
      intervalMs: 500,
      onChange(route: Route | null, previous: Route | null) { void [route, previous]; },
    });
    const last: Route | null = await watch.done;
    watch.stop();
    void last;
  }
  // @ts-expect-error: the arguments must fit the connect function
  await helpers.connectPinned(tandem.connectToLocal, ['product'], 'ab'.repeat(32));
  try {
    await helpers.connectPinned(tandem.connectToDirectCandidate, ['127.0.0.1'], 'ab'.repeat(32));
  } catch (e) {
    if (e instanceof helpers.FingerprintMismatchError) {
      const actual: string | null = e.actual;
      void actual;
    }
  }
}

void main;
void withHelpers;
