'use strict';
// Creates or upgrades the web application's SQLite database: applies, in
// name order, every migration of DESKTOP_MIGRATIONS_DIR not yet recorded in
// the database, each in a transaction of its own.
// Exit codes: 0 done; 75 a migration failed and was rolled back; anything
// else a failure that changed nothing.

// Output goes to the start-up log; on a full disk a write fails. A failed
// write is nothing to end the migration for.
for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});

const fs = require('node:fs');
const path = require('node:path');

// node:sqlite announces itself as experimental on every run; that notice is
// noise in the start-up log.
process.removeAllListeners('warning');
const { DatabaseSync } = require('node:sqlite');

const EXIT_ROLLED_BACK = 75;
const dbPath = process.env.DESKTOP_DB_PATH;
const migrationsDir = process.env.DESKTOP_MIGRATIONS_DIR;

if (!dbPath || !migrationsDir) {
  console.error('[sqlite-migration] DESKTOP_DB_PATH and DESKTOP_MIGRATIONS_DIR must both be set');
  process.exit(1);
}

const migrations = fs
  .readdirSync(migrationsDir)
  .filter((name) => name.endsWith('.sql'))
  .sort();

fs.mkdirSync(path.dirname(dbPath), { recursive: true });
const db = new DatabaseSync(dbPath);
db.exec('CREATE TABLE IF NOT EXISTS __migrations (name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)');
const applied = new Set(db.prepare('SELECT name FROM __migrations').all().map((row) => row.name));

let count = 0;
for (const name of migrations) {
  if (applied.has(name)) continue;
  const sql = fs.readFileSync(path.join(migrationsDir, name), 'utf8');
  try {
    db.exec('BEGIN IMMEDIATE');
    db.exec(sql);
    db.prepare('INSERT INTO __migrations (name, applied_at) VALUES (?, ?)').run(name, Date.now());
    db.exec('COMMIT');
  } catch (error) {
    try {
      db.exec('ROLLBACK');
    } catch {
      // Nothing was begun.
    }
    console.error(`[sqlite-migration] ${name} failed and was rolled back: ${error.message}`);
    db.close();
    process.exit(EXIT_ROLLED_BACK);
  }
  count += 1;
  console.log(`[sqlite-migration] applied ${name}`);
}
db.close();
console.log(`[sqlite-migration] database is up to date (${count} applied, ${migrations.length} known)`);
