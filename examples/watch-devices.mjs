// examples/watch-devices.mjs: devices as they come (+) and go (-), for 5 seconds.
import { watchDevices } from 'tandem5-vorel/helpers';

const watcher = watchDevices({ signal: AbortSignal.timeout(5000) });
watcher.on('up', (d) => console.log(`+ ${d.DeviceId} ${d.DeviceName}`));
watcher.on('down', (d) => console.log(`- ${d.DeviceId}`));
