'use strict';
// The daemons' numbers as a monitoring system gets them: Debian's real
// prometheus, started on loopback, scrapes a relay and a device with a
// tunnel open through the relay, and the values are read back through its
// HTTP query API.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { startDevice, startRelay, runToEnd, bin } = require('./helpers/processes');
const { deviceKey, listen, waitFor } = require('./helpers/relay-kit');
const { freePort } = require('./helpers/redis');

const root = path.resolve(__dirname, '..');
const tandem = require(root);

const PRODUCT = 'metrics-p';
const SERVER_KEY = 'metrics-test-SERVERKEY-0123456789';
const TOKEN = 'metrics-test-TOKEN-0123456789abcdef';
const RELAY = '127.0.0.241:5593';

const available = () => spawnSync('prometheus', ['--version']).status === 0;

function get(port, urlPath) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: urlPath, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error(`GET ${urlPath} timed out`)));
  });
}

describe('Prometheus scrapes both daemons', { skip: !available() && 'prometheus is not installed (apt-get install prometheus)' }, () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-metrics-test-'));
  const started = [];
  let prometheus;
  let promPort;
  let echo;
  let relay;
  let device;
  let connection;
  let socket;

  // The value Prometheus holds for `query`, as a number (null while it has none).
  async function value(query) {
    const r = await get(promPort, `/api/v1/query?query=${encodeURIComponent(query)}`);
    const body = JSON.parse(r.body);
    assert.equal(body.status, 'success', r.body);
    return body.data.result.length ? Number(body.data.result[0].value[1]) : null;
  }

  before(async () => {
    echo = net.createServer((s) => s.pipe(s).on('error', () => {}));
    const echoPort = await listen(echo);
    const key = deviceKey(tmp, 'm1');
    const config = path.join(tmp, 'relay.json');
    fs.writeFileSync(config, JSON.stringify({
      products: [{ productId: PRODUCT, serverKeys: [SERVER_KEY] }],
      devices: [{ productId: PRODUCT, deviceId: 'm1', fingerprint: key.fingerprint }],
    }), { mode: 0o600 });
    relay = await startRelay(['--config', config, '--listen', RELAY, '--metrics', '127.0.0.1:0']);
    started.push(relay);
    device = await startDevice(['--product-id', PRODUCT, '--device-id', 'm1', '--key', key.file, '--listen', '127.0.0.242',
      '--no-mdns', '--token', TOKEN, '--service', `echo=127.0.0.1:${echoPort}`, '--relay', RELAY, '--metrics', '127.0.0.1:0']);
    started.push(device);
    await waitFor(() => relay.stderr.includes(`device ${PRODUCT}/m1 attached`), 'the device to attach');

    promPort = await freePort();
    const promConfig = path.join(tmp, 'prometheus.yml');
    fs.writeFileSync(promConfig, [
      'global:', '  scrape_interval: 1s', '  scrape_timeout: 900ms', 'scrape_configs:',
      '  - job_name: relay', '    static_configs:', `      - targets: ['127.0.0.1:${relay.info.metricsPort}']`,
      '  - job_name: device', '    static_configs:', `      - targets: ['127.0.0.1:${device.info.metricsPort}']`,
    ].join('\n') + '\n');
    prometheus = spawn('prometheus', [`--config.file=${promConfig}`, `--storage.tsdb.path=${path.join(tmp, 'data')}`,
      `--web.listen-address=127.0.0.1:${promPort}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    prometheus.stderr.on('data', (d) => { log += d; });
    process.on('exit', () => { try { prometheus.kill('SIGKILL'); } catch { /* gone */ } });
    await waitFor(async () => {
      try { return (await get(promPort, '/-/ready')).status === 200; } catch { return false; }
    }, () => `prometheus to be ready: ${log.slice(-2000)}`, 30000);
  });

  after(async () => {
    if (socket) socket.destroy();
    if (connection) await connection.close().catch(() => {});
    delete process.env.TANDEM_RELAY;
    if (prometheus) {
      const gone = new Promise((r) => prometheus.once('exit', r));
      prometheus.kill('SIGTERM');
      await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
      prometheus.kill('SIGKILL');
    }
    await Promise.all(started.map((p) => p.stop()));
    echo.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('the values a tunnel through the relay makes are read back through the query API', async () => {
    process.env.TANDEM_RELAY = RELAY;
    connection = await tandem.connectToRemote(PRODUCT, 'm1', TOKEN, SERVER_KEY, 15000);
    const port = await connection.openTcpTunnel('echo', 0);
    socket = net.connect({ host: '127.0.0.1', port });
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
    socket.write('x');
    await new Promise((resolve) => socket.once('data', resolve));

    const expected = {
      'up{job="relay"}': 1,
      'up{job="device"}': 1,
      tandem_relay_attachments: 1,
      tandem_relay_clients: 1,
      tandem_relay_registry_devices: 1,
      tandem_relay_draining: 0,
      tandem_device_relay_attached: 1,
      tandem_device_connections: 1,
      tandem_device_streams: 1,
    };
    let seen = {};
    await waitFor(async () => {
      seen = {};
      for (const q of Object.keys(expected)) seen[q] = await value(q);
      return Object.entries(expected).every(([q, v]) => seen[q] === v);
    }, () => `the scraped values: ${JSON.stringify(seen)}`, 20000, 500);
    assert.ok(await value('tandem_relay_connections_accepted_total') >= 3, 'an attachment, a client and a data connection');
    assert.ok(await value('process_open_fds{job="relay"}') > 5);

    assert.equal(await value('tandem_relay_splices_open'), 1);

    // The stream and the connection end; a client with a wrong server key is refused.
    socket.destroy();
    socket = null;
    await connection.close();
    connection = null;
    await assert.rejects(tandem.connectToRemote(PRODUCT, 'm1', TOKEN, 'metrics-test-WRONGKEY-0123456789', 15000));
    const after = {
      tandem_device_streams: 0,
      tandem_relay_splices_open: 0,
      tandem_relay_splices_total: 1,
      'tandem_relay_refusals_total{reason="server-key-rejected"}': 1,
      'tandem_relay_refusals_total{reason="busy"}': 0,
    };
    await waitFor(async () => {
      seen = {};
      for (const q of Object.keys(after)) seen[q] = await value(q);
      return Object.entries(after).every(([q, v]) => seen[q] === v);
    }, () => `the scraped values: ${JSON.stringify(seen)}`, 20000, 500);
    // The echo's bytes both ways, inside the client-device TLS: more than the one byte sent.
    assert.ok(await value('tandem_relay_splice_bytes_total{direction="to_device"}') > 1);
    assert.ok(await value('tandem_relay_splice_bytes_total{direction="to_client"}') > 1);
    assert.equal(await value('tandem_relay_handshakes_dropped_total'), 0);
  });

  test('the endpoint: text format 0.0.4, nothing but GET /metrics, loopback unless --metrics-public', async () => {
    const r = await get(relay.info.metricsPort, '/metrics');
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
    assert.match(r.body, /^# HELP tandem_relay_attachments .+\n# TYPE tandem_relay_attachments gauge\ntandem_relay_attachments \d+\n/m);
    assert.equal((await get(relay.info.metricsPort, '/')).status, 404);
    const open = await runToEnd(bin('tandem-relay'), ['--config', path.join(tmp, 'relay.json'), '--listen', '127.0.0.243:5593',
      '--metrics', '0.0.0.0:0']);
    assert.equal(open.status, 1);
    assert.match(open.stderr, /--metrics 0\.0\.0\.0:0 is not a loopback address: .*add --metrics-public/);
  });
});
