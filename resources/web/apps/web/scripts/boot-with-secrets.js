'use strict';
// Starts the web application's server with the start-up values the desktop
// program hands over on standard input: one JSON object of variable names
// and values, followed by the end of input. The values join the environment
// and are never printed; only their names are.

// Output goes to the start-up log; on a full disk a write fails. A failed
// write is nothing to end the server for.
for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});

const fs = require('node:fs');
const path = require('node:path');

function readPayload() {
  let text = '';
  try {
    text = fs.readFileSync(0, 'utf8');
  } catch (error) {
    console.error(`[boot] could not read the start-up values: ${error.code || 'read error'}`);
    return {};
  }
  if (text.trim() === '') return {};
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    // The parser's message may quote the input, so it is not shown.
    console.error('[boot] the start-up values are not JSON; starting without them');
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    console.error('[boot] the start-up values are not a JSON object; starting without them');
    return {};
  }
  const values = {};
  for (const [name, value] of Object.entries(parsed)) {
    if (typeof value === 'string') values[name] = value;
  }
  return values;
}

const serverPath = process.argv[2];
if (!serverPath) {
  console.error('[boot] usage: boot-with-secrets.js <server.js>');
  process.exit(64);
}

const values = readPayload();
for (const [name, value] of Object.entries(values)) process.env[name] = value;
const names = Object.keys(values).sort();
console.log(`[boot] start-up values received: ${names.length ? names.join(', ') : 'none'}`);

require(path.resolve(serverPath));
