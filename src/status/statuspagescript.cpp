/*
 * Holds the browser side of the status page as one string. Three loops poll side by side, and each
 * sets its next timeout when its own request has settled, so requests of one kind don't overlap
 * and a failed one is tried again at the next turn. The page loop swaps elements by id from a
 * fresh copy of the page, while the trace and history loops draw on canvases that those swaps
 * leave alone. The trace loop keeps its columns between polls and asks for what follows them;
 * choosing another device drops them, so the next poll asks from -1.
 */
#include "status/statuspagescript.h"

QByteArray statusPageScript()
{
    // Plain ES2017 that a browser runs as it is: no build step, no library.
    return QByteArrayLiteral(R"js('use strict';
(function () {
  var token = new URLSearchParams(location.search).get('token');
  // A request to this server, with the page's token when it has one.
  function address(path, query) {
    var parts = new URLSearchParams(query || {});
    if (token !== null) parts.set('token', token);
    var text = parts.toString();
    return path + (text ? '?' + text : '');
  }
  var refreshMs = 1000 * (Number(document.body.dataset.refresh) || 2);
  var traceMs = 200;
  var historyMs = 10000;
  var labelWidth = 132;
  var stripHeight = 16;
  var flagColours = {saturated: '#c62828', flat: '#616161', mains: '#ef6c00'};
  function unitText(unit) { return unit === 'uV' ? '\u00b5V' : unit; }
  function count(element, name) {
    element.dataset[name] = String(Number(element.dataset[name] || 0) + 1);
  }
  // Runs step every ms, one at a time, skipping while the page is hidden; the first time at
  // once, or after ms when the page already holds what it would fetch.
  function every(ms, step, wait) {
    function next() { setTimeout(run, ms); }
    function run() {
      if (document.hidden) { next(); return; }
      step().catch(function () {}).then(next);
    }
    if (wait) next(); else run();
  }

  // The hub, device table and check strips: the page itself again, its parts swapped in.
  var select = document.getElementById('trace-device');
  function takeDeviceList(fresh) {
    if (!fresh) return;
    var chosen = select.value;
    select.innerHTML = fresh.innerHTML;
    if (chosen && select.querySelector('option[value="' + chosen + '"]')) select.value = chosen;
  }
  function refreshPage() {
    return fetch(location.pathname + location.search, {cache: 'no-store'})
      .then(function (answer) {
        if (!answer.ok) throw new Error(answer.status);
        return answer.text();
      })
      .then(function (text) {
        var fresh = new DOMParser().parseFromString(text, 'text/html');
        ['hub', 'devices', 'recordings', 'checks'].forEach(function (id) {
          var old = document.getElementById(id);
          var now = fresh.getElementById(id);
          if (old && now) old.replaceWith(document.importNode(now, true));
        });
        takeDeviceList(fresh.getElementById('trace-device'));
        count(document.body, 'refreshes');
      });
  }

  // The live trace: columns thinned by the server to the canvas' width, fetched from where
  // the last answer ended.
  var canvas = document.getElementById('trace');
  var note = document.getElementById('trace-note');
  var trace = null;
  function plotWidth() { return Math.max(100, Math.floor(canvas.clientWidth) - labelWidth - 4); }
  // Reads one /trace answer: "KZT1", the JSON head's length (32 bits, little-endian), the
  // head, padding to 4 bytes, then the lows and the highs (32-bit floats, column after column).
  function readTrace(buffer) {
    var bytes = new Uint8Array(buffer);
    if (bytes.length < 8 || String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) !== 'KZT1')
      throw new Error('not a trace');
    var length = new DataView(buffer).getUint32(4, true);
    var head = JSON.parse(new TextDecoder().decode(bytes.subarray(8, 8 + length)));
    var offset = 8 + length + (4 - length % 4) % 4;
    var values = (head.end - head.first) * head.channels;
    head.low = new Float32Array(buffer, offset, values);
    head.high = new Float32Array(buffer, offset + 4 * values, values);
    return head;
  }
  function pollTrace() {
    var device = select.value;
    if (!device) {
      trace = null;
      note.textContent = 'no device with channels';
      return Promise.resolve();
    }
    var width = plotWidth();
    var same = trace !== null && trace.device === device && trace.width === width;
    var query = {device: device, width: width, from: same ? trace.end : -1};
    return fetch(address('/trace', query), {cache: 'no-store'})
      .then(function (answer) {
        if (!answer.ok) throw new Error(answer.status);
        return answer.arrayBuffer();
      })
      .then(function (buffer) {
        var head = readTrace(buffer);
        if (!same || head.epoch !== trace.epoch || head.thin !== trace.thin || head.first > trace.end)
          trace = {device: device, width: width, epoch: head.epoch, thin: head.thin,
                   end: head.first, columns: [], markers: []};
        var channels = head.channels;
        for (var i = Math.max(head.first, trace.end); i < head.end; ++i) {
          var at = (i - head.first) * channels;
          trace.columns.push({index: i, low: head.low.slice(at, at + channels),
                              high: head.high.slice(at, at + channels)});
        }
        head.markers.forEach(function (marker) {
          if (marker.column >= trace.end) trace.markers.push(marker);
        });
        trace.end = Math.max(trace.end, head.end);
        var oldest = trace.end - head.window_columns;
        while (trace.columns.length && trace.columns[0].index < oldest) trace.columns.shift();
        trace.markers = trace.markers.filter(function (marker) { return marker.column >= oldest; });
        trace.head = head;
        drawTrace();
      });
  }
  function drawTrace() {
    var head = trace.head;
    var channels = head.channels;
    var columns = trace.columns;
    var words = head.checks || [];
    var lane = Math.max(14, Math.min(48, Math.floor(640 / Math.max(1, channels))));
    // Below the lanes a footer one lane tall holds the scale bar and its value.
    var footer = Math.max(lane, 18) + 6;
    var width = trace.width + labelWidth + 4;
    var height = stripHeight + channels * lane + footer;
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    canvas.style.height = height + 'px';
    var ctx = canvas.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, width, height);
    // The server's scale of the whole window: every lane spans `span` units about its
    // channel's mean (zero fill for lost packets and a DC offset left out of it).
    var span = head.span > 0 ? head.span : 1;
    var centre = head.centres || [];
    var c, j;
    var perUnit = (lane - 2) / span;
    var first = trace.end - head.window_columns;
    // The window spans the plot's width: a column is one pixel or a little more.
    var step = trace.width / head.window_columns;
    var columnWidth = Math.max(1, Math.ceil(step));
    ctx.fillStyle = '#f2f4f7';
    for (c = 1; c < channels; c += 2) ctx.fillRect(labelWidth, stripHeight + c * lane, trace.width, lane);
    ctx.fillStyle = '#143c8c';
    for (c = 0; c < channels; ++c) {
      var top = stripHeight + c * lane;
      var middle = top + lane / 2;
      var row = function (value) {
        return Math.max(top, Math.min(top + lane - 1, Math.round(middle - (value - (centre[c] || 0)) * perUnit)));
      };
      for (j = 0; j < columns.length; ++j) {
        var lo = columns[j].low[c];
        var hi = columns[j].high[c];
        if (j > 0 && columns[j - 1].index === columns[j].index - 1) { // join the column before
          lo = Math.min(lo, columns[j - 1].high[c]);
          hi = Math.max(hi, columns[j - 1].low[c]);
        }
        var x = labelWidth + Math.floor((columns[j].index - first) * step);
        var y = row(hi);
        ctx.fillRect(x, y, columnWidth, row(lo) - y + 1);
      }
    }
    ctx.font = '11px sans-serif';
    ctx.textBaseline = 'middle';
    for (c = 0; c < channels; ++c) {
      var y = stripHeight + c * lane + lane / 2;
      var word = words[c];
      var flagged = word in flagColours;
      ctx.fillStyle = '#222';
      ctx.textAlign = 'left';
      ctx.fillText(head.labels[c] || String(c + 1), 12, y, labelWidth - 70);
      if (flagged) {
        ctx.fillStyle = flagColours[word];
        ctx.textAlign = 'right';
        ctx.fillText(word, labelWidth - 6, y);
      }
    }
    trace.markers.forEach(function (marker) {
      var x = labelWidth + Math.floor((marker.column - first) * step) + 0.5;
      ctx.strokeStyle = ctx.fillStyle = marker.loss ? '#c81e1e' : '#148c3c';
      ctx.beginPath();
      ctx.moveTo(x, 4);
      ctx.lineTo(x, height - 1);
      ctx.stroke();
      ctx.textAlign = marker.loss ? 'right' : 'left';
      ctx.fillText(marker.text, marker.loss ? x - 3 : x + 3, stripHeight / 2);
    });
    // The scale bar: one lane tall, `span` units on the scale every lane is drawn with, in the
    // footer at the lower left with its value beside it.
    var unit = unitText(head.unit);
    var barText = span + ' ' + unit;
    var barTop = stripHeight + channels * lane + (footer - lane) / 2;
    var barLength = Math.max(1, Math.round(span * perUnit));
    ctx.fillStyle = '#141414';
    ctx.fillRect(12, barTop, 5, barLength);
    ctx.fillRect(8, barTop, 13, 1);
    ctx.fillRect(8, barTop + barLength - 1, 13, 1);
    ctx.font = 'bold 13px sans-serif';
    ctx.textAlign = 'left';
    ctx.fillText(barText, 26, barTop + barLength / 2);
    var seconds = head.window_columns * head.seconds_per_column;
    note.textContent = 'last ' + seconds.toFixed(1) + ' s \u00b7 scale bar ' + barText
      + ' (a lane\'s height, at the lower left)';
    canvas.dataset.lanes = String(channels);
    canvas.dataset.columns = String(columns.length);
    canvas.dataset.scale = String(span);
    canvas.dataset.unit = unit;
    canvas.dataset.markers = String(trace.markers.length);
    count(canvas, 'draws');
  }

  // Each device's last hour: measured rate, lost packets per minute, clock error.
  var historyBox = document.getElementById('history');
  var charts = [
    {kind: 'rate', title: 'Measured rate', unit: 'Hz', value: function (p) { return p[1]; }},
    {kind: 'loss', title: 'Lost packets a minute', unit: '', value: null},
    {kind: 'clock', title: 'Clock error', unit: 'ppm', value: function (p) { return p[2]; }}];
  function drawLine(canvas, points, value, bucket) {
    var ctx = canvas.getContext('2d');
    var w = canvas.width;
    var h = canvas.height;
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, w, h);
    var values = points.map(value).filter(function (v) { return v !== null; });
    if (!values.length) return null;
    var low = Math.min.apply(null, values);
    var high = Math.max.apply(null, values);
    if (high - low < 1e-9) { low -= 1; high += 1; }
    ctx.strokeStyle = '#143c8c';
    ctx.beginPath();
    var last = null;
    points.forEach(function (p) {
      var v = value(p);
      if (v === null) { last = null; return; }
      var x = (p[0] + 3600) / 3600 * (w - 1);
      var y = h - 3 - (v - low) / (high - low) * (h - 6);
      if (last !== null && p[0] - last <= bucket) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      ctx.fillRect(x - 1, y - 1, 2, 2);
      last = p[0];
    });
    ctx.stroke();
    return values[values.length - 1];
  }
  function drawLoss(canvas, points) {
    var ctx = canvas.getContext('2d');
    var w = canvas.width;
    var h = canvas.height;
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, w, h);
    var minutes = {};
    points.forEach(function (p) {
      var minute = Math.floor(p[0] / 60);
      minutes[minute] = (minutes[minute] || 0) + p[4];
    });
    var most = 0;
    Object.keys(minutes).forEach(function (m) { most = Math.max(most, minutes[m]); });
    ctx.fillStyle = '#c81e1e';
    Object.keys(minutes).forEach(function (m) {
      if (!minutes[m]) return;
      var x = (Number(m) * 60 + 3600) / 3600 * (w - 1);
      var bar = Math.max(2, minutes[m] / most * (h - 4));
      ctx.fillRect(x, h - bar, Math.max(2, w / 60 - 1), bar);
    });
    ctx.fillStyle = '#999';
    ctx.fillRect(0, h - 1, w, 1);
    var now = minutes[Math.floor(-1 / 60)] || 0;
    return {now: now, most: most};
  }
  function pollHistory() {
    return fetch(address('/history'), {cache: 'no-store'})
      .then(function (answer) {
        if (!answer.ok) throw new Error(answer.status);
        return answer.json();
      })
      .then(function (history) {
        var shown = {};
        history.devices.forEach(function (device) {
          var id = 'history-' + device.id;
          shown[id] = true;
          var figure = document.getElementById(id);
          if (!figure) {
            figure = document.createElement('figure');
            figure.className = 'hist';
            figure.id = id;
            figure.dataset.device = String(device.id);
            figure.appendChild(document.createElement('figcaption'));
            charts.forEach(function (chart) {
              var box = document.createElement('div');
              box.className = 'chart';
              box.dataset.kind = chart.kind;
              var label = document.createElement('span');
              var surface = document.createElement('canvas');
              surface.width = 240;
              surface.height = 60;
              box.appendChild(label);
              box.appendChild(surface);
              figure.appendChild(box);
            });
            historyBox.appendChild(figure);
          }
          figure.querySelector('figcaption').textContent =
            device.application + ' ' + device.model + ' ' + device.serial + ' (last hour)';
          figure.dataset.points = String(device.points.length);
          charts.forEach(function (chart) {
            var box = figure.querySelector('[data-kind="' + chart.kind + '"]');
            var surface = box.querySelector('canvas');
            var label = box.querySelector('span');
            if (chart.kind === 'loss') {
              var loss = drawLoss(surface, device.points);
              label.textContent = chart.title + ': ' + loss.now + ' now, at most ' + loss.most;
              return;
            }
            var last = drawLine(surface, device.points, chart.value, history.bucket_seconds);
            label.textContent = chart.title + ': '
              + (last === null ? 'not measured' : last.toFixed(chart.kind === 'rate' ? 1 : 0) + ' ' + chart.unit);
          });
        });
        Array.prototype.slice.call(historyBox.children).forEach(function (figure) {
          if (!shown[figure.id]) figure.remove();
        });
        count(historyBox, 'draws');
      });
  }

  select.addEventListener('change', function () { trace = null; });
  every(refreshMs, refreshPage, true);
  every(traceMs, pollTrace);
  every(historyMs, pollHistory);
})();
)js");
}
