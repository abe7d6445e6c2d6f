// examples/discover.mjs: the names of the devices on the local network, for 5 seconds.
import { discover } from 'tandem5-vorel/helpers';

for await (const device of discover({ timeoutMs: 5000 })) console.log(device.DeviceName);
