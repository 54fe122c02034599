'use strict';
// The desktop edition's stand-in for the web application's server: the
// readiness probe, the two pages the desktop windows load, and the two
// internal endpoints the desktop program calls. Plain Node.js, no
// dependencies.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const port = Number(process.env.PORT || 3416);
const host = process.env.HOSTNAME || '127.0.0.1';
const pagesDir = path.join(__dirname, 'pages');
const MAX_BODY_BYTES = 64 * 1024;

let schedulerRunning = true;

function send(res, status, type, body) {
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

function sendJson(res, status, value) {
  send(res, status, 'application/json; charset=utf-8', JSON.stringify(value));
}

function sendPage(res, name) {
  fs.readFile(path.join(pagesDir, name), 'utf8', (error, html) => {
    if (error) return send(res, 500, 'text/plain; charset=utf-8', 'page unavailable\n');
    send(res, 200, 'text/html; charset=utf-8', html);
  });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// The desktop program's wake-from-sleep report.
async function powerReport(req, res) {
  let event;
  try {
    event = JSON.parse(await readBody(req));
  } catch {
    return sendJson(res, 400, { error: 'expected a JSON power event' });
  }
  if (!event || typeof event.event !== 'string' || typeof event.timestampMs !== 'number') {
    return sendJson(res, 400, { error: 'expected {event, timestampMs, sleepStartMs}' });
  }
  console.log(`[power] ${event.event} reported by the desktop program`);
  sendJson(res, 200, { ok: true });
}

// The desktop program stops the scheduler before it ends the server.
async function stopScheduler(req, res) {
  await readBody(req).catch(() => '');
  const wasRunning = schedulerRunning;
  schedulerRunning = false;
  console.log(`[scheduler] ${wasRunning ? 'stopped' : 'already stopped'} at the desktop program's request`);
  sendJson(res, 200, { stopped: true });
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, `http://${host}:${port}`);
  const route = `${req.method} ${url.pathname}`;
  switch (route) {
    case 'GET /ping':
      return send(res, 200, 'text/plain; charset=utf-8', 'pong\n');
    case 'GET /':
      return sendPage(res, 'index.html');
    case 'GET /desktop/meeting-recording-overlay':
      return sendPage(res, 'meeting-recording-overlay.html');
    case 'POST /api/native/power/internal':
      return powerReport(req, res).catch(() => sendJson(res, 400, { error: 'bad request' }));
    case 'POST /api/scheduled-jobs/internal/scheduler':
      return stopScheduler(req, res).catch(() => sendJson(res, 400, { error: 'bad request' }));
    default:
      return sendJson(res, 404, { error: 'not found' });
  }
});

server.listen(port, host, () => {
  console.log(`[server] listening on http://${host}:${port}`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  });
}
