'use strict';
// Stable codes for what the helpers reject with, read from the fixed texts of
// the addon and the client library (which the addon passes on unchanged).

// Each text of the library, with the code the helpers give it.
const LIBRARY_TEXTS = new Map([
  ['Ok', 'TANDEM_ERROR'],
  ['Unknown error', 'TANDEM_ERROR'],
  ['Not implemented', 'TANDEM_ERROR'],
  ['Invalid argument', 'TANDEM_INVALID_ARGUMENT'],
  ['The operation is not allowed in the current state', 'TANDEM_INVALID_STATE'],
  ['Out of memory', 'TANDEM_ERROR'],
  ['The client context was stopped', 'TANDEM_STOPPED'],
  ['The future is not resolved yet', 'TANDEM_TIMED_OUT'],
  ['A wait on the callback thread would deadlock', 'TANDEM_ERROR'],
  ['The operation timed out', 'TANDEM_TIMED_OUT'],
  ['The operation was aborted', 'TANDEM_ABORTED'],
  ['Not connected', 'TANDEM_NOT_CONNECTED'],
  ['No channels could be established to the device', 'TANDEM_NO_CHANNELS'],
  ['Not found', 'TANDEM_NOT_FOUND'],
  ['The connection was refused', 'TANDEM_REFUSED'],
  ['The secure handshake failed', 'TANDEM_HANDSHAKE_FAILED'],
  ['The device is not the device that was asked for', 'TANDEM_WRONG_DEVICE'],
  ['The device answered with other ids than were asked for', 'TANDEM_WRONG_DEVICE'],
  ['The peer broke the protocol', 'TANDEM_PROTOCOL_ERROR'],
  ['The connection was closed', 'TANDEM_CONNECTION_CLOSED'],
  ['No relay is configured (set TANDEM_RELAY)', 'TANDEM_NO_RELAY'],
  ['The relay could not be reached', 'TANDEM_RELAY_UNREACHABLE'],
  ['The relay rejected the server key', 'TANDEM_SERVER_KEY_REJECTED'],
  ['The device is not attached to the relay', 'TANDEM_NOT_ATTACHED'],
  ['The device rejected the server connect token', 'TANDEM_TOKEN_REJECTED'],
  ['The device does not offer the service', 'TANDEM_UNKNOWN_SERVICE'],
  ['The local port is in use', 'TANDEM_PORT_IN_USE'],
  ['No direct candidates were given', 'TANDEM_INVALID_ARGUMENT'],
  ['The channel is disabled by the options', 'TANDEM_CHANNEL_DISABLED'],
  ['The private key is invalid', 'TANDEM_ERROR'],
  ['No private key is set', 'TANDEM_ERROR'],
  ['The device refused the connection: too many connections', 'TANDEM_DEVICE_BUSY'],
  ['The device refused the stream', 'TANDEM_STREAM_REFUSED'],
  ['A network error occurred', 'TANDEM_NETWORK_ERROR'],
  ['No multicast-capable network interface', 'TANDEM_NO_NETWORK'],
  ['The host could not be reached', 'TANDEM_HOST_UNREACHABLE'],
  ['The connection was reset by the peer', 'TANDEM_CONNECTION_RESET'],
  ['The host name could not be resolved', 'TANDEM_NAME_NOT_FOUND'],
  ['A certificate was rejected in the secure handshake', 'TANDEM_CERTIFICATE_REJECTED'],
]);

// When no channel could be made, the code of the channel status that says most.
const CHANNEL_PRECEDENCE = [
  'TANDEM_SERVER_KEY_REJECTED', 'TANDEM_TOKEN_REJECTED', 'TANDEM_NOT_ATTACHED', 'TANDEM_WRONG_DEVICE',
  'TANDEM_CERTIFICATE_REJECTED', 'TANDEM_HANDSHAKE_FAILED', 'TANDEM_PROTOCOL_ERROR', 'TANDEM_DEVICE_BUSY',
  'TANDEM_REFUSED', 'TANDEM_NO_RELAY', 'TANDEM_RELAY_UNREACHABLE', 'TANDEM_TIMED_OUT', 'TANDEM_NOT_FOUND',
  'TANDEM_NAME_NOT_FOUND', 'TANDEM_HOST_UNREACHABLE', 'TANDEM_CONNECTION_RESET', 'TANDEM_NO_NETWORK',
  'TANDEM_NETWORK_ERROR',
  'TANDEM_CONNECTION_CLOSED', 'TANDEM_INVALID_ARGUMENT', 'TANDEM_STOPPED', 'TANDEM_ERROR', 'TANDEM_CHANNEL_DISABLED',
];

class TandemError extends Error {
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'TandemError';
    this.code = code;
    for (const [k, v] of Object.entries(details)) if (k !== 'cause' && v !== undefined) this[k] = v;
  }
}

function codeOfText(text) {
  return LIBRARY_TEXTS.get(text) || 'TANDEM_ERROR';
}

// What an addon message says: its code, the library's reason and, for a connect
// without any channel, the two statuses.
function parseAddonMessage(message) {
  const channels = /^Not connected, local status: ([\s\S]*), remote status: ([\s\S]*)\n$/.exec(message);
  if (channels) {
    const [local, remote] = [channels[1], channels[2]];
    const codes = [codeOfText(local), codeOfText(remote)];
    const code = CHANNEL_PRECEDENCE.find((c) => codes.includes(c)) || 'TANDEM_ERROR';
    const reason = codes[0] === code ? local : remote;
    return { code, reason, localStatus: local, remoteStatus: remote };
  }
  const tunnel = /^Could not open a tunnel to the service [\s\S]* error: ([\s\S]*)$/.exec(message);
  const reason = tunnel ? tunnel[1] : message.startsWith('Connect failed: ') ? message.slice('Connect failed: '.length) : message;
  return { code: codeOfText(reason), reason };
}

function invalidArgument(message) {
  const e = new TypeError(message);
  e.code = 'TANDEM_INVALID_ARGUMENT';
  return e;
}

// The addon's failure `error` of an operation on `what` ("connect to 127.0.0.2",
// 'tunnel to "http"'), with its code; `timeoutMs` is the limit the caller set.
function fromAddon(error, what, { timeoutMs, target } = {}) {
  if (error instanceof TandemError || (error instanceof TypeError && error.code === 'TANDEM_INVALID_ARGUMENT')) return error;
  if (error instanceof TypeError) {
    const e = invalidArgument(`${what}: ${error.message}`);
    e.cause = error;
    return e;
  }
  const message = String(error && error.message !== undefined ? error.message : error);
  const parsed = parseAddonMessage(message);
  const ours = message === 'Connect failed: The future is not resolved yet' && timeoutMs;
  const text = ours ? `${what} timed out after ${timeoutMs} ms` : `${what}: ${parsed.reason}`;
  return new TandemError(parsed.code, text, {
    cause: error,
    target,
    timeoutMs: ours ? timeoutMs : undefined,
    localStatus: parsed.localStatus,
    remoteStatus: parsed.remoteStatus,
  });
}

// A connect whose device presented another fingerprint than the one pinned.
class FingerprintMismatchError extends TandemError {
  constructor(expected, actual) {
    super('TANDEM_FINGERPRINT_MISMATCH',
      `Device fingerprint mismatch: expected ${expected}, the device presented ${actual || '(none)'}`, { expected, actual });
    this.name = 'FingerprintMismatchError';
    this.actual = actual;
  }
}

// What aborted a signal, for a message: Node's own texts name the reason.
function reasonText(reason) {
  if (reason === undefined) return 'no reason given';
  if (reason && typeof reason === 'object' && typeof reason.message === 'string' && reason.message) return reason.message;
  return String(reason);
}

// As Node's own AbortError (name "AbortError", code "ABORT_ERR", the signal's
// reason as `cause`), and one of the helpers' errors.
class AbortError extends TandemError {
  constructor(what, reason) {
    super('ABORT_ERR', `${what} was aborted: ${reasonText(reason)}`, { cause: reason });
    this.name = 'AbortError';
  }
}

function abortError(signal, what = 'the operation') {
  return new AbortError(what, signal ? signal.reason : undefined);
}

// `error` of the addon or the scanner as a TandemError with the code its text
// stands for; its message stays as it is, and the error itself is the cause.
function asTandemError(error) {
  if (error instanceof TandemError) return error;
  if (error instanceof TypeError) {
    if (error.code === 'TANDEM_INVALID_ARGUMENT') return error;
    const e = invalidArgument(error.message);
    e.cause = error;
    return e;
  }
  const message = String(error && error.message !== undefined ? error.message : error);
  const parsed = parseAddonMessage(message);
  return new TandemError(parsed.code, message.trimEnd(), {
    cause: error, localStatus: parsed.localStatus, remoteStatus: parsed.remoteStatus,
  });
}

module.exports = {
  TandemError, FingerprintMismatchError, AbortError, LIBRARY_TEXTS, fromAddon, asTandemError, invalidArgument, abortError,
  parseAddonMessage,
};
