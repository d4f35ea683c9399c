// Load client for the relay benchmark, the same for the hub and the reference relay.
// Pairs of members (A registers, B joins A's group); each A keeps `inflight` commands on the
// way to its B, and B answers each with a result that the relay routes back to A. Reports
// relayed messages per second (a command and its result are two) and round-trip times as one
// JSON line. Usage: node relay_client.js <url> <pairs> <inflight> <warmup s> <measure s>
'use strict';
const WebSocket = require('ws');

const [url, pairs, inflight, warmupS, measureS] = [
  process.argv[2], Number(process.argv[3]), Number(process.argv[4]),
  Number(process.argv[5] || 1), Number(process.argv[6] || 3)];

const idOf = (text) => {
  const start = text.indexOf('"id":"') + 6;
  return text.slice(start, text.indexOf('"', start));
};

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}
const next = (ws) => new Promise((resolve) => ws.once('message', (d) => resolve(d.toString())));
async function command(ws, value) {
  const reply = next(ws);
  ws.send(JSON.stringify({ type: 'cmd', id: 'r', value }));
  return JSON.parse(await reply);
}

async function makePair(p) {
  const a = await open(), b = await open();
  const appId = (await command(a, `register_app/P${p}/MA/SA`)).value;
  const online = next(a); // A hears B arrive
  const joined = await command(b, `join_app/${appId}/BT/MB/SB`);
  if (joined.type !== 'result_ok') throw new Error('join refused: ' + JSON.stringify(joined));
  await online;
  return { a, b };
}

async function main() {
  const made = [];
  for (let p = 0; p < pairs; ++p) made.push(await makePair(p));
  let measuring = false, stopped = false, count = 0;
  const samples = [];
  for (const { a, b } of made) {
    const sentAt = new Map();
    const send = (slot) => {
      sentAt.set(slot, process.hrtime.bigint());
      a.send(`{"type":"cmd","id":"${slot}","target":"SB","target_type":"BT","value":"ping"}`);
    };
    b.on('message', (d) => b.send(`{"type":"result_ok","id":"${idOf(d.toString())}","value":"pong"}`));
    a.on('message', (d) => {
      const slot = idOf(d.toString());
      if (measuring) {
        count += 2;
        samples.push(Number(process.hrtime.bigint() - sentAt.get(slot)) / 1000);
      }
      if (!stopped) send(slot);
    });
    for (let k = 0; k < inflight; ++k) send('s' + k);
  }
  await new Promise((r) => setTimeout(r, warmupS * 1000));
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  measuring = true;
  await new Promise((r) => setTimeout(r, measureS * 1000));
  measuring = false;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  stopped = true;
  samples.sort((x, y) => x - y);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  console.log(JSON.stringify({
    messages_per_s: count / seconds, p50_us: at(0.5), p99_us: at(0.99),
    round_trips: samples.length, client_cpu: (cpu.user + cpu.system) / 1e6 / seconds }));
  for (const { a, b } of made) { a.terminate(); b.terminate(); }
}
main().catch((e) => { console.error(e); process.exit(1); });
