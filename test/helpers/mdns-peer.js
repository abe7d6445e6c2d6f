'use strict';
// An mDNS peer not written here (the npm package multicast-dns) on a test
// host, in one of three parts:
//   node mdns-peer.js ADDRESS listen INSTANCE   prints "heard TTL" for each SRV of INSTANCE it hears
//   node mdns-peer.js ADDRESS ask NAME          asks for NAME (ANY, multicast answers) every second
//   node mdns-peer.js ADDRESS ask-unicast NAME  asks for NAME's pointers every second, for unicast answers (QU)
//   node mdns-peer.js ADDRESS hold INSTANCE     holds INSTANCE: answers questions about it, by
//                                               unicast to a question that asks for that
const makeMdns = require('multicast-dns');

const [address, part, name] = process.argv.slice(2);
const mdns = makeMdns({ interface: address, bind: '0.0.0.0' });

if (part === 'listen') {
  mdns.on('response', (r) => {
    for (const a of r.answers) if (a.type === 'SRV' && a.name === name) console.log('heard', a.ttl);
  });
} else if (part === 'ask') {
  const ask = () => mdns.query({ questions: [{ name, type: 'ANY' }] });
  mdns.on('ready', ask);
  setInterval(ask, 1000);
} else if (part === 'ask-unicast') {
  // dns-packet cannot write the QU bit: the question by hand, PTR, class IN | QU.
  const labels = name.split('.').filter(Boolean).map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l)]));
  const query = Buffer.concat([Buffer.from([0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0]), ...labels,
    Buffer.from([0, 0, 12, 0x80, 1])]);
  const s = require('node:dgram').createSocket({ type: 'udp4', reuseAddr: true });
  s.bind(5353, () => {
    s.setMulticastInterface(address);
    const ask = () => s.send(query, 5353, '224.0.0.251');
    ask();
    setInterval(ask, 1000);
  });
} else if (part === 'hold') {
  const records = [
    { name, type: 'SRV', ttl: 120, flush: true, data: { port: 9, target: 'holder.local' } },
    { name, type: 'TXT', ttl: 4500, flush: true, data: ['productid=other'] },
  ];
  mdns.on('query', (q, rinfo) => {
    if (!q.questions.some((x) => x.name === name)) return;
    // dns-packet reads a question's unicast-response bit as part of its class.
    const unicast = q.questions.some((x) => x.class === 'UNKNOWN_32769');
    mdns.respond({ answers: records }, unicast ? rinfo : undefined);
  });
} else {
  console.error(`unknown part ${part}`);
  process.exit(2);
}
mdns.on('ready', () => console.log('ready'));
