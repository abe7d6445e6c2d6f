#!/usr/bin/env node
'use strict';
// tandem: find Tandem devices, connect to one, tunnel to one of its services.
const net = require('node:net');
const { parseArgs } = require('node:util');

const USAGE = {
  main: `usage: tandem <command> [options]

commands:
  scan      list the devices on the local network
  connect   connect to a device, print its route and fingerprints, close
  tunnel    open a tunnel to a service of a device and keep it until Ctrl-C

Run "tandem <command> --help" for the options of a command.
`,
  scan: `usage: tandem scan [--watch] [--json] [--time SECONDS]

Lists the devices that announce themselves on the local network (mDNS).

  --time SECONDS   how long to look (default 3; with --watch: until Ctrl-C)
  --watch          keep looking and keep the list up to date
  --json           print JSON: an array of { DeviceId, ProductId, DeviceName };
                   with --watch, one line per change: { "event": "add" | "remove", ... }
  -h, --help       show this help
`,
  connect: `usage: tandem connect <target> [options]

Connects, prints the route and both fingerprints, then closes.

targets:
  ADDRESS                  a device at this address, port 5592: an IP address
                           (192.168.1.20, ::1) or a host name (resolved by the system)
  PRODUCT/DEVICE           a device on the local network, by product id and device id
  relay:PRODUCT/DEVICE     a device through the relay named by TANDEM_RELAY (HOST:PORT)

  --server-key KEY         the server key for relay: (default: $TANDEM_SERVER_KEY)
  --token TOKEN            the server connect token for relay: (default: $TANDEM_TOKEN)
  --pin FINGERPRINT        refuse a device whose fingerprint is not this one
  --timeout MS             give up connecting after MS milliseconds (default 15000; 0: never)
  --json                   print { route, deviceFingerprint, clientFingerprint } as JSON
  -h, --help               show this help
`,
  tunnel: `usage: tandem tunnel <target> <service> [options]

Connects, opens a tunnel on 127.0.0.1 to the device's service <service>, prints
its local port and keeps it open until Ctrl-C (or SIGTERM), then closes it.
<target> is as for "tandem connect".

  --port N                 listen on this local port (default: a free one)
  --server-key KEY         the server key for relay: (default: $TANDEM_SERVER_KEY)
  --token TOKEN            the server connect token for relay: (default: $TANDEM_TOKEN)
  --pin FINGERPRINT        refuse a device whose fingerprint is not this one
  --timeout MS             give up connecting after MS milliseconds (default 15000; 0: never)
  --json                   print the ready line as JSON
  -h, --help               show this help
`,
};

class UsageError extends Error {}

const CONNECT_OPTIONS = {
  'server-key': { type: 'string' },
  token: { type: 'string' },
  pin: { type: 'string' },
  timeout: { type: 'string' },
  json: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
};

function parse(args, options) {
  try {
    return parseArgs({ args, options, allowPositionals: true, strict: true });
  } catch (e) {
    throw new UsageError(e.message);
  }
}

function number(text, name, { min, max, integer = true }) {
  if (text === undefined) return undefined;
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n) || (integer && !Number.isInteger(n)) || n < min || n > max) {
    throw new UsageError(`--${name} needs a number from ${min} to ${max}, not "${text}"`);
  }
  return n;
}

// ADDRESS | PRODUCT/DEVICE | relay:PRODUCT/DEVICE. An address is whatever the
// library takes for a direct candidate: an IP literal, or a name (or numeric
// form such as 127.1) for the system resolver.
function parseTarget(text, values) {
  if (net.isIP(text) || (!text.includes('/') && !text.startsWith('relay:') && text.trim() !== '')) {
    return { kind: 'direct', ipAddress: text, label: text };
  }
  let rest = text;
  let kind = 'local';
  if (rest.startsWith('relay:')) {
    kind = 'relay';
    rest = rest.slice('relay:'.length);
  }
  const slash = rest.indexOf('/');
  if (slash <= 0 || slash === rest.length - 1 || rest.indexOf('/', slash + 1) !== -1) {
    throw new UsageError(`bad target "${text}": expected an address, PRODUCT/DEVICE or relay:PRODUCT/DEVICE`);
  }
  const target = { kind, productId: rest.slice(0, slash), deviceId: rest.slice(slash + 1), label: text };
  if (kind === 'relay') {
    target.serverKey = values['server-key'] ?? process.env.TANDEM_SERVER_KEY ?? '';
    target.token = values.token ?? process.env.TANDEM_TOKEN ?? '';
    if (!target.serverKey || !target.token) {
      throw new UsageError('a relay target needs a server key and a token: --server-key and --token, or TANDEM_SERVER_KEY and TANDEM_TOKEN');
    }
  }
  return target;
}

function connectOptions(values) {
  const timeout = number(values.timeout, 'timeout', { min: 0, max: 2147483647 }) ?? 15000;
  const pin = values.pin;
  if (pin !== undefined && !/^[0-9a-fA-F]{64}$/.test(pin)) {
    throw new UsageError('--pin needs a fingerprint of 64 hexadecimal characters');
  }
  return { timeout, pin };
}

async function connect(target, { timeout, pin }) {
  const tandem = require('../index.js');
  let fn;
  let args;
  switch (target.kind) {
    case 'direct':
      fn = tandem.connectToDirectCandidate;
      args = [target.ipAddress, timeout];
      break;
    case 'local':
      fn = tandem.connectToLocal;
      args = [target.productId, target.deviceId, timeout];
      break;
    default:
      fn = tandem.connectToRemote;
      args = [target.productId, target.deviceId, target.token, target.serverKey, timeout];
  }
  if (pin) return require('../helpers.js').connectPinned(fn, args, pin);
  return fn(...args);
}

function describe(connection) {
  return {
    route: connection.route,
    deviceFingerprint: connection.deviceFingerprint,
    clientFingerprint: connection.clientFingerprint,
  };
}

async function cmdConnect(argv) {
  const { values, positionals } = parse(argv, CONNECT_OPTIONS);
  if (values.help) return help('connect');
  if (positionals.length !== 1) throw new UsageError('connect needs exactly one target');
  const target = parseTarget(positionals[0], values);
  const options = connectOptions(values);
  const connection = await connect(target, options);
  try {
    const info = describe(connection);
    if (values.json) {
      console.log(JSON.stringify(info));
    } else {
      console.log(`route:              ${info.route}`);
      console.log(`device fingerprint: ${info.deviceFingerprint}`);
      console.log(`client fingerprint: ${info.clientFingerprint}`);
    }
  } finally {
    await connection.close();
  }
  return 0;
}

async function cmdTunnel(argv) {
  const { values, positionals } = parse(argv, { ...CONNECT_OPTIONS, port: { type: 'string' } });
  if (values.help) return help('tunnel');
  if (positionals.length !== 2) throw new UsageError('tunnel needs a target and a service');
  const target = parseTarget(positionals[0], values);
  const service = positionals[1];
  const port = number(values.port, 'port', { min: 0, max: 65535 }) ?? 0;
  const options = connectOptions(values);

  // A signal during the connect ends the run once the connection is there.
  let stopSignal = null;
  let wake = null;
  const onSignal = (signal) => {
    if (stopSignal) {
      process.stderr.write('tandem: second signal, leaving without closing\n');
      process.exit(130);
    }
    stopSignal = signal;
    if (wake) wake();
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  const connection = await connect(target, options);
  let watch = null;
  try {
    if (stopSignal) return 130;
    const localPort = await connection.openTcpTunnel(service, port);
    const info = { event: 'ready', service, target: target.label, host: '127.0.0.1', port: localPort, ...describe(connection) };
    if (values.json) {
      console.log(JSON.stringify(info));
    } else {
      console.log(`tunnel to "${service}" on ${target.label}: 127.0.0.1:${localPort}`);
      console.log(`route:              ${info.route}`);
      console.log(`device fingerprint: ${info.deviceFingerprint}`);
      console.log(`client fingerprint: ${info.clientFingerprint}`);
      console.log('Press Ctrl-C to close it.');
    }
    const { watchRoute } = require('../helpers.js');
    const ended = await new Promise((resolve) => {
      wake = () => resolve('signal');
      if (stopSignal) return resolve('signal');
      watch = watchRoute(connection, { intervalMs: 500 });
      watch.done.then((route) => { if (route === 'not connected') resolve('dropped'); }, resolve);
    });
    if (ended instanceof Error) throw ended;
    if (ended === 'dropped') {
      process.stderr.write('tandem: the device ended the connection\n');
      return 1;
    }
    await connection.closeTcpTunnel();
    return 0;
  } finally {
    if (watch) watch.stop();
    await connection.close();
  }
}

function entries(result) {
  return Object.values(result).map((e) => ({ DeviceId: e.DeviceId, ProductId: e.ProductId, DeviceName: e.DeviceName }));
}

function table(list) {
  if (list.length === 0) return 'no devices found\n';
  const rows = [['PRODUCT ID', 'DEVICE ID', 'NAME'], ...list.map((e) => [e.ProductId, e.DeviceId, e.DeviceName])];
  const widths = [0, 1].map((i) => Math.max(...rows.map((r) => r[i].length)));
  return rows.map((r) => `${r[0].padEnd(widths[0])}  ${r[1].padEnd(widths[1])}  ${r[2]}`).join('\n') + '\n';
}

async function cmdScan(argv) {
  const { values, positionals } = parse(argv, {
    watch: { type: 'boolean' },
    json: { type: 'boolean' },
    time: { type: 'string' },
    help: { type: 'boolean', short: 'h' },
  });
  if (values.help) return help('scan');
  if (positionals.length) throw new UsageError(`scan takes no arguments, not "${positionals[0]}"`);
  const seconds = number(values.time, 'time', { min: 0, max: 86400, integer: false });
  const timeoutMs = seconds !== undefined ? seconds * 1000 : values.watch ? null : 3000;

  const tandem = require('../index.js');
  const abort = new AbortController();
  const stop = () => abort.abort();
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);

  if (!values.watch) {
    tandem.startScan();
    await waitFor(timeoutMs, abort.signal);
    const list = entries(tandem.getScanResult());
    tandem.stopScan();
    process.stdout.write(values.json ? `${JSON.stringify(list)}\n` : table(list));
    return 0;
  }

  const tty = process.stdout.isTTY && !values.json;
  let shown = new Map();
  let drawn = '';
  const render = (list) => {
    const now = new Map(list.map((e) => [JSON.stringify([e.ProductId, e.DeviceId]), e]));
    if (tty) {
      const text = list.length ? table(list) : 'no devices found yet\n';
      if (text !== drawn) {
        // Redraw in place: up over the last table, clear to the end of the screen.
        if (drawn) process.stdout.write(`\x1b[${drawn.split('\n').length - 1}A\x1b[0J`);
        process.stdout.write(text);
        drawn = text;
      }
    } else {
      for (const [key, e] of now) {
        if (!shown.has(key)) emit('add', e);
      }
      for (const [key, e] of shown) {
        if (!now.has(key)) emit('remove', e);
      }
    }
    shown = now;
  };
  const emit = (event, e) => {
    if (values.json) console.log(JSON.stringify({ event, ...e }));
    else console.log(`${event === 'add' ? '+' : '-'} ${e.ProductId}/${e.DeviceId}  ${e.DeviceName}`);
  };

  tandem.startScan();
  try {
    const deadline = timeoutMs === null ? Infinity : Date.now() + timeoutMs;
    for (;;) {
      render(entries(tandem.getScanResult()));
      const left = deadline - Date.now();
      if (abort.signal.aborted || left <= 0) break;
      await waitFor(Math.min(500, left), abort.signal);
    }
  } finally {
    tandem.stopScan();
  }
  return 0;
}

function waitFor(ms, signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const onAbort = () => { clearTimeout(t); resolve(); };
    const t = setTimeout(() => { signal.removeEventListener('abort', onAbort); resolve(); }, ms);
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

function help(command) {
  process.stdout.write(USAGE[command]);
  return 0;
}

const COMMANDS = { scan: cmdScan, connect: cmdConnect, tunnel: cmdTunnel };

async function main(argv) {
  const [command, ...rest] = argv;
  if (command === undefined) {
    process.stderr.write(USAGE.main);
    return 2;
  }
  if (command === '--help' || command === '-h') return help('main');
  if (command === 'help') {
    if (rest.length && !USAGE[rest[0]]) throw new UsageError(`unknown command "${rest[0]}"`);
    return help(rest[0] || 'main');
  }
  const run = COMMANDS[command];
  if (!run) throw new UsageError(`unknown command "${command}"`);
  try {
    return await run(rest);
  } catch (e) {
    if (e instanceof UsageError) e.command = command;
    throw e;
  }
}

main(process.argv.slice(2)).then(
  (code) => { process.exitCode = code; },
  (e) => {
    if (e instanceof UsageError) {
      process.stderr.write(`tandem: ${e.message}\n${e.command ? `Run "tandem ${e.command} --help" for its options.` : 'Run "tandem --help" for the commands.'}\n`);
      process.exitCode = 2;
    } else {
      process.stderr.write(`tandem: ${String(e && e.message ? e.message : e).trimEnd()}\n`);
      process.exitCode = 1;
    }
  },
);
