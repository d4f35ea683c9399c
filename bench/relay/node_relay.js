// Reference relay for the benchmark: the hub's routing for registering, joining, typed
// messages and the command relay, in the plainest form a Node "ws" server allows.
// Usage: node node_relay.js <port> [<certificate.pem> <key.pem>] (with both: wss://)
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 13146);
const groups = new Map();  // appId -> members in joining order
const pending = new Map(); // appId|id -> sender's member

const reply = (ws, id, ok, value) =>
  ws.send(JSON.stringify({ id, type: ok ? 'result_ok' : 'result_fail', value }, null, 4) + '\n');
const notice = (type, value) => JSON.stringify({ type, value }, null, 4) + '\n';
const str = (v) => (typeof v === 'string' ? v : '');

function select(sender, target, targetType) {
  const both = target !== '' && targetType !== '';
  for (const m of groups.get(sender.appId)) {
    const s = m.serial === target, t = m.deviceType === targetType;
    if ((both ? s && t : s || t) && m !== sender) return m;
  }
  return null;
}

function addMember(ws, appId, deviceType, model, serial) {
  if (!appId) appId = deviceType + '_' + new Date().toISOString().replace(/\D/g, '').slice(0, 14);
  const member = { ws, appId, deviceType, model, serial };
  if (!groups.has(appId)) groups.set(appId, []);
  const text = notice('member_online', `${deviceType}|${model}|${serial}`);
  for (const m of groups.get(appId)) m.ws.send(text);
  groups.get(appId).push(member);
  ws.member = member;
  return appId;
}

const [certFile, keyFile] = [process.argv[3], process.argv[4]];
let options = { port, perMessageDeflate: false };
if (certFile && keyFile) {
  const fs = require('fs');
  const server = require('https').createServer(
    { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
  server.listen(port);
  options = { server, perMessageDeflate: false };
}
new WebSocketServer(options).on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    if (msg === null || typeof msg !== 'object') return;
    const type = str(msg.type), id = str(msg.id), target = str(msg.target);
    const targetType = str(msg.target_type), value = str(msg.value);
    const self = ws.member;
    if (type === 'cmd' && !target && !targetType) {
      const parts = value.split('/');
      if (value.startsWith('register_app/') && parts.length >= 4)
        return reply(ws, id, true, self ? self.appId : addMember(ws, '', parts[1], parts[2], parts[3]));
      if (value.startsWith('join_app/') && parts.length >= 5) {
        if (!groups.has(parts[1])) return reply(ws, id, false, 'invalid join appid');
        if (self) return reply(ws, id, self.appId === parts[1], self.appId);
        return reply(ws, id, true, addMember(ws, parts[1], parts[2], parts[3], parts[4]));
      }
      return reply(ws, id, false, 'unknown cmd');
    }
    if (!self) return reply(ws, id, false, 'Please register or join');
    const key = self.appId + '|' + id;
    if (type === 'cmd') {
      if (pending.has(key)) return reply(ws, id, false, 'duplicated cmd id => ' + text);
      const receiver = select(self, target, targetType);
      if (!receiver) return;
      receiver.ws.send(text);
      pending.set(key, self);
    } else if (type === 'result_ok' || type === 'result_fail') {
      const sender = pending.get(key);
      if (!sender) return reply(ws, id, false, 'Invalid cmd id => ' + text);
      pending.delete(key);
      sender.ws.send(text);
    } else if (targetType) {
      const receiver = select(self, target, targetType);
      if (receiver) receiver.ws.send(text);
    }
  });
  ws.on('close', () => {
    const self = ws.member;
    if (!self) return;
    const members = groups.get(self.appId);
    members.splice(members.indexOf(self), 1);
    for (const [key, sender] of pending) if (sender === self) pending.delete(key);
    const text = notice('member_offline', `${self.deviceType}|${self.model}|${self.serial}`);
    for (const m of members) m.ws.send(text);
  });
});
console.log(`listening ${port}`);
