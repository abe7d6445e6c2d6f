'use strict';
// Each pending connect of the addon holds one thread of Node's worker pool
// until the library answers, and fs, dns.lookup, crypto and zlib queue behind
// it. The helpers let at most half of the pool connect at once; the rest wait
// here, in order, without a thread.
const { abortError, TandemError } = require('./errors.js');

function poolSize(env = process.env) {
  const n = Number.parseInt(env.UV_THREADPOOL_SIZE, 10);
  return Number.isInteger(n) && n > 0 ? Math.min(n, 1024) : 4;
}

class ConnectSlots {
  constructor(size) {
    this.size = size;
    this.busy = 0;
    this.waiting = [];
  }

  // Resolves with a release function once a slot is free; rejects when `signal`
  // aborts or `deadline` (a Date.now() time) passes first.
  acquire({ signal, deadline = Infinity, timeoutMs, what = 'connect' } = {}) {
    if (signal && signal.aborted) return Promise.reject(abortError(signal, what));
    if (this.busy < this.size) return Promise.resolve(this.take());
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject };
      const leave = (error) => {
        const i = this.waiting.indexOf(waiter);
        if (i === -1) return;
        this.waiting.splice(i, 1);
        cleanup();
        reject(error);
      };
      const onAbort = () => leave(abortError(signal, what));
      const timer = Number.isFinite(deadline)
        ? setTimeout(() => leave(new TandemError('TANDEM_TIMED_OUT',
          `${what} timed out after ${timeoutMs} ms, waiting for a turn (${this.size} connects run at once)`, { timeoutMs })),
        Math.max(0, deadline - Date.now()))
        : null;
      const cleanup = () => {
        if (timer) clearTimeout(timer);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      waiter.grant = () => { cleanup(); resolve(this.take()); };
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      this.waiting.push(waiter);
    });
  }

  take() {
    this.busy += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.busy -= 1;
      const next = this.waiting.shift();
      if (next) next.grant();
    };
  }
}

const slots = new ConnectSlots(Math.max(1, Math.floor(poolSize() / 2)));

module.exports = { ConnectSlots, poolSize, slots };
