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

Run "tandem <command> --help" for the options of a command; "tandem --version"
prints the version.
`,
  scan: `usage: tandem scan [--watch] [--json] [--time SECONDS] [--quiet]

Lists the devices that announce themselves on the local network (mDNS).

  --time SECONDS   how long to look (default 3; with --watch: until Ctrl-C)
  --watch          keep looking and keep the list up to date
  --json           print JSON: an array of { DeviceId, ProductId, DeviceName };
                   with --watch, one line per change: { "event": "add" | "remove", ... }
  -q, --quiet      no status line on the terminal while looking
  -h, --help       show this help
`,
  connect: `usage: tandem connect <target> [options]

Connects, prints the route and both fingerprints, then closes.

targets:
  ADDRESS                  a device at this IP address, port 5592: 192.168.1.20, ::1,
                           [::1], 192.168.1.20:5592 or [fe80::1%eth0]:5592 (host names
                           are not looked up)
  PRODUCT/DEVICE           a device on the local network, by product id and device id
  relay:PRODUCT/DEVICE     a device through the relay named by TANDEM_RELAY (HOST:PORT)

  --server-key KEY         the server key for relay: (default: $TANDEM_SERVER_KEY)
  --token TOKEN            the server connect token for relay: (default: $TANDEM_TOKEN)
  --pin FINGERPRINT        refuse a device whose fingerprint is not this one
  --timeout MS             give up connecting after MS milliseconds (default 15000; 0: never)
  --json                   print { route, routeKind, deviceFingerprint, clientFingerprint }
                           as JSON (routeKind: "direct" or "relay")
  -q, --quiet              no status line on the terminal while connecting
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
  -q, --quiet              no status line on the terminal while connecting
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
  quiet: { type: 'boolean', short: 'q' },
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

const DEVICE_PORT = 5592;
const TARGET_FORMS = 'an IP address (192.168.1.20, ::1, [::1]:5592), PRODUCT/DEVICE or relay:PRODUCT/DEVICE';

// ADDRESS[:5592] | [IPV6][:5592] | PRODUCT/DEVICE | relay:PRODUCT/DEVICE. Only
// IP literals: a word that is no address is refused here rather than handed to
// the system resolver, where it would fail late or find some other host.
function parseAddress(text) {
  const ipv6 = text.replace(/%[^%]+$/, ''); // a zone: fe80::1%eth0
  if (net.isIPv4(text) || net.isIPv6(ipv6)) return text;
  let host;
  let port;
  const bracket = /^\[([^\]]*)\](?::(.*))?$/.exec(text);
  if (bracket) {
    [, host, port] = bracket;
    if (!net.isIPv6(host.replace(/%[^%]+$/, ''))) {
      throw new UsageError(`bad target "${text}": brackets hold an IPv6 address, as in [::1] or [fe80::1%eth0]:${DEVICE_PORT}`);
    }
  } else if (/^[^:]*:[^:]*$/.test(text)) {
    [host, port] = text.split(':');
    if (!net.isIPv4(host)) {
      throw new UsageError(`bad target "${text}": "${host}" is not an IP address; expected ${TARGET_FORMS}` +
        (host && !net.isIP(host) ? ' (host names are not looked up)' : ''));
    }
  } else {
    throw new UsageError(`bad target "${text}": not an IP address; expected ${TARGET_FORMS}. ` +
      'A device on the local network is named PRODUCT/DEVICE, as "tandem scan" lists it (host names are not looked up)');
  }
  if (port !== undefined && port !== String(DEVICE_PORT)) {
    throw new UsageError(`bad target "${text}": a device is reached at port ${DEVICE_PORT} only, as in ${bracket ? `[${host}]` : host}:${DEVICE_PORT}`);
  }
  return host;
}

function parseTarget(text, values) {
  if (!text.includes('/') && !text.startsWith('relay:')) {
    const address = parseAddress(text);
    return { helperTarget: { address }, label: address };
  }
  let rest = text;
  let relay = false;
  if (rest.startsWith('relay:')) {
    relay = true;
    rest = rest.slice('relay:'.length);
  }
  const slash = rest.indexOf('/');
  if (slash <= 0 || slash === rest.length - 1 || rest.indexOf('/', slash + 1) !== -1) {
    throw new UsageError(`bad target "${text}": expected ${TARGET_FORMS}`);
  }
  const ids = { productId: rest.slice(0, slash), deviceId: rest.slice(slash + 1) };
  if (!relay) return { helperTarget: ids, label: text };
  const serverKey = values['server-key'] ?? process.env.TANDEM_SERVER_KEY ?? '';
  const serverConnectToken = values.token ?? process.env.TANDEM_TOKEN ?? '';
  if (!serverKey || !serverConnectToken) {
    throw new UsageError('a relay target needs a server key and a token: --server-key and --token, or TANDEM_SERVER_KEY and TANDEM_TOKEN');
  }
  return { helperTarget: { ...ids, serverKey, serverConnectToken }, label: text };
}

function connectOptions(values) {
  const timeout = number(values.timeout, 'timeout', { min: 0, max: 2147483647 }) ?? 15000;
  const pin = values.pin;
  if (pin !== undefined && !/^[0-9a-fA-F]{64}$/.test(pin)) {
    throw new UsageError('--pin needs a fingerprint of 64 hexadecimal characters');
  }
  return { timeoutMs: timeout || null, pin };
}

// What the command waits for, on a terminal's standard error: one line that
// is redrawn and then wiped, so that nothing of it stays in the output.
function statusLine(values) {
  const shown = process.stderr.isTTY && !values.quiet;
  let text = null;
  let since = 0;
  let timer = null;
  const draw = () => {
    const seconds = Math.floor((Date.now() - since) / 1000);
    process.stderr.write(`\r\x1b[Ktandem: ${text}… ${seconds} s`);
  };
  return {
    // Shown only when the wait lasts: a quick answer draws nothing.
    waitingFor(what) {
      if (!shown) return;
      this.done();
      text = what;
      since = Date.now();
      timer = setTimeout(function tick() {
        draw();
        timer = setTimeout(tick, 1000 - ((Date.now() - since) % 1000));
      }, 300);
    },
    done() {
      if (!shown || text === null) return;
      clearTimeout(timer);
      if (Date.now() - since >= 300) process.stderr.write('\r\x1b[K');
      text = null;
    },
  };
}

async function connect(target, options, status) {
  const { connect: helperConnect } = require('../helpers.js');
  status.waitingFor(`connecting to ${target.label}`);
  try {
    return await helperConnect(target.helperTarget, options);
  } finally {
    status.done();
  }
}

function describe(connection) {
  return {
    route: connection.route,
    routeKind: connection.routeKind,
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
  const connection = await connect(target, options, statusLine(values));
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

  const status = statusLine(values);
  const connection = await connect(target, options, status);
  try {
    if (stopSignal) return 130;
    status.waitingFor(`opening a tunnel to "${service}"`);
    let localPort;
    try {
      localPort = await connection.openTunnel(service, { port });
    } finally {
      status.done();
    }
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
    const ended = await new Promise((resolve) => {
      wake = () => resolve('signal');
      if (stopSignal) return resolve('signal');
      connection.on('error', resolve);
      connection.on('close', (reason) => { if (reason === 'ended') resolve('dropped'); });
    });
    if (ended instanceof Error) throw ended;
    if (ended === 'dropped') {
      process.stderr.write('tandem: the device ended the connection\n');
      return 1;
    }
    await connection.closeTunnel();
    return 0;
  } finally {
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
    quiet: { type: 'boolean', short: 'q' },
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
    const status = statusLine(values);
    status.waitingFor(`looking for devices (${timeoutMs / 1000} s)`);
    await waitFor(timeoutMs, abort.signal);
    status.done();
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
  if (command === '--version') {
    process.stdout.write(`${require('../package.json').version}\n`);
    return 0;
  }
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
