// The real relay for page tests that sync: one quorvel-relay process on
// loopback with its own database, and the test helper that joins the space
// files of applications in test mode to one account on it.
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';

import { repoRoot, waitFor } from './app.mjs';

const relayBinary = process.env.QUORVEL_RELAY_BIN || path.join(repoRoot, 'build/relay/quorvel-relay');
const joinBinary = process.env.QUORVEL_JOIN_BIN || path.join(repoRoot, 'build/core/tests/join_test_account');

// Starts the relay on a free port of 127.0.0.1, or of `host`, over TLS
// with `tls` ({ cert, key }: PEM files); on `port` instead when given (a
// relay started again on its database in `dir`); returns { url, port,
// stop }.
export async function startRelay(dir, { host = '127.0.0.1', tls = null, port = 0 } = {}) {
  const args = ['--listen', `${host}:${port}`, '--db', path.join(dir, 'relay.sqlite3')];
  if (tls) args.push('--tls-cert', tls.cert, '--tls-key', tls.key);
  const child = spawn(relayBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const url = await waitFor('the relay to listen', () => {
    if (child.exitCode !== null) throw new Error(`the relay exited (${child.exitCode}): ${stderr}`);
    const match = stdout.match(/listening on (\S+)/);
    return match && match[1];
  }, 30000, 50);
  return {
    url,
    port: Number(new URL(url.replace(/^ws/, 'http')).port),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// Joins the space files (of applications that are not running) to one new
// account of the relay at `url`: the first founds it, the others are added
// through a pairing of the first. Each keeps its data as the account's,
// unless `newDevices`: then the others join as new devices that fetch the
// first one's notebook in an initial sync.
export function joinAccount(url, spaceFiles, { newDevices = false } = {}) {
  const args = [...(newDevices ? ['--new-devices'] : []), url, ...spaceFiles];
  const result = spawnSync(joinBinary, args, { encoding: 'utf8', timeout: 60000 });
  if (result.status !== 0) {
    throw new Error(`joining the test account failed (${result.status}):\n${result.stdout}\n${result.stderr}`);
  }
}
