// The ES module entry, as TypeScript resolves it: named imports of the nine exports.
import {
  startScan, stopScan, getScanResult, TandemConnection,
  connectToDirectCandidate, connectToLocal, connectToFoundDevice, connectToRemote, connectAutoroute,
} from 'tandem5-vorel';
import { discover } from 'tandem5-vorel/helpers';

startScan();
const result = getScanResult();
stopScan();
const connection = await connectToDirectCandidate('127.0.0.1');
const port: number = await connection.openTcpTunnel('http');
const fingerprint: string = connection.deviceFingerprint;
void [result, port, fingerprint, TandemConnection, connectToLocal, connectToFoundDevice, connectToRemote, connectAutoroute, discover];
